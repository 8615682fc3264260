// Fetching what the screens read: the application info, the library and the catalogue.
import { invoke } from './bridge.js';
import { errText } from './format.js';
import { isImportPlan, newProgress } from './model.js';
import { S, set, shell } from './store.js';

// Never rejects: a failed call leaves the value it would have set as it was and leaves
// its text where a screen shows it, so the installed books stay readable whatever the
// network answers. A catalogue that cannot be had (a login page answering HTML instead
// of the catalogue fails `manifest` with "bad manifest: …") reads like the content
// server being offline. The catalogue's outcome is set last, in one step, and is what
// the badge follows.
export async function refresh() {
  const home = location.origin && location.origin !== 'null'
    ? location.origin + location.pathname : location.href.replace(/[?#].*$/, '');
  let failed = null;
  const keep = (e) => {
    if (failed == null) failed = errText(e);
    return null;
  };
  const [info, lib, reading] = await Promise.all([
    invoke('info', { home: home }).catch(keep),
    invoke('library', {}).catch(keep),
    // Only what the shelf offers to continue: its failure is no failure of the shelf.
    invoke('reading', {}).catch(() => null),
  ]);
  const loaded = {};
  if (info) loaded.info = info;
  if (lib) loaded.lib = lib;
  if (reading) loaded.reading = reading;
  set(loaded);
  shell.loadError = failed;
  await loadCatalogue();
}

// Asks for the catalogue and sets its outcome, in one step, which the badge follows;
// resolves with whether the content server answered. Never rejects.
export async function loadCatalogue() {
  let r;
  try {
    r = await invoke('manifest', {});
  } catch (e) {
    // The command fails only for an answer that is not a catalogue.
    r = { manifest: null, online: false, error: errText(e), kind: 'bad_document' };
  }
  r = r || {};
  const online = r.online === true;
  set({
    manifest: r.manifest == null ? null : r.manifest,
    online: online,
    error: online ? null : (r.error == null ? null : String(r.error)),
    errorKind: online || typeof r.kind !== 'string' ? null : r.kind,
    triedAt: new Date(),
  });
  return online;
}

// Reads the library again, after a removal or a finished download.
export async function reloadLibrary() {
  const lib = await invoke('library', {});
  set({ lib });
  return lib;
}

// Reads the application info again (free space, a kept plan), after a job ends.
export async function reloadInfo() {
  try {
    set({ info: await invoke('info', {}) });
  } catch {
    // The screens keep the info they have.
  }
}

// A job that runs while the page starts (a reload, a second browser tab) brings back
// its progress screen, whose events and cancel button work as before.
export async function reconnect() {
  let st = null;
  try {
    st = await invoke('job_status', {});
  } catch {
    return;
  }
  if (!st || !st.plan || S.progress) return;
  const progress = Object.assign(newProgress(st.plan, st.mode), st.progress || {});
  // Books being brought from a folder or another computer: the screen names the source
  // and a retry goes back to it.
  if (isImportPlan(st.plan)) {
    Object.assign(progress, { mode: 'import', source: st.plan.origin,
      job: { command: 'start_download', args: { plan: st.plan } } });
  }
  set({ progress });
  location.hash = '#progress';
}
