// The page's elements and its one set of event listeners. Screens are drawn as markup
// into #view; their controls are reached through `delegate`, installed once at load,
// so a drawing never attaches listeners of its own.

export function byId(id) { return document.getElementById(id); }

// Replaces the content element's markup (a value of `html`, or trusted text). The
// hooks run after each drawing (the live regions' reading of new failures).
const afterDraw = [];
export function onDraw(fn) { afterDraw.push(fn); }

// A control that had the focus keeps it across a redrawing of its screen when the new
// drawing has it again (same id, or same class chip or book), so pressing a chip or a
// button that redraws the screen leaves a keyboard user where they were. A screen's
// heading that held the focus holds it again, so a redrawing that the student did not
// ask for (a waiting that begins, say) does not drop a screen reader back to the top.
export function draw(markup) {
  const view = byId('view');
  const again = focusKey(view);
  view.innerHTML = String(markup);
  keepClearOfBar();
  if (again) {
    const el = view.querySelector(again);
    if (el && el.tagName === 'H1') el.setAttribute('tabindex', '-1');
    if (el && !el.disabled && document.activeElement === document.body) el.focus();
  }
  for (const fn of afterDraw) fn(view);
}

function focusKey(view) {
  const at = document.activeElement;
  if (!at || at === view || !view.contains(at)) return null;
  if (at.id) return '#' + CSS.escape(at.id);
  if (at.tagName === 'H1') return 'h1';
  for (const attr of ['data-cls', 'data-id']) {
    const v = at.getAttribute(attr);
    if (v != null) return at.tagName.toLowerCase() + '[' + attr + '="' + CSS.escape(v) + '"]';
  }
  return null;
}

// A screen with a bar fixed at the bottom keeps room below its last control for the
// whole bar, however tall the bar grows (its content wraps at large text sizes and in
// narrow windows): nothing of the screen can end up hidden under it.
let barWatch = null;
function keepClearOfBar() {
  const bar = document.querySelector('#view .bar-bottom');
  const view = byId('view');
  if (barWatch) barWatch.disconnect();
  if (!bar || typeof ResizeObserver !== 'function') {
    view.style.removeProperty('--bar-h');
    return;
  }
  barWatch = new ResizeObserver(() => view.style.setProperty('--bar-h', bar.offsetHeight + 'px'));
  barWatch.observe(bar);
}

// Listens once on the document for each event type of `actions`, a list of
// { on, sel, run }: `sel` is matched against the event target and its ancestors
// (`closest`), and the first action whose selector matches runs with the matched
// element and the event. An action without `sel` sees every event of its type.
// Controls that are disabled never act.
export function delegate(actions) {
  const byType = new Map();
  for (const a of actions) {
    if (!byType.has(a.on)) byType.set(a.on, []);
    byType.get(a.on).push(a);
  }
  for (const [type, list] of byType) {
    document.addEventListener(type, (e) => {
      const target = e.target instanceof Element ? e.target : null;
      for (const a of list) {
        if (!a.sel) { a.run(target, e); continue; }
        const el = target && target.closest(a.sel);
        if (!el || el.disabled) continue;
        a.run(el, e);
        return;
      }
    });
  }
}
