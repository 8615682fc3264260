// Markup built from template literals. Interpolations are escaped unless they are
// markup themselves (a value of `html` or `raw`), so outside text can only land in
// markup as text. Lists are joined; null and undefined are nothing; every other
// value, booleans and numbers included, is written as its text.
import { esc } from './format.js';

export class Markup {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

// Trusted markup, inserted as it is: the page's own icons and fixed fragments.
export function raw(text) {
  return new Markup(String(text));
}

function part(v) {
  if (v == null) return '';
  if (v instanceof Markup) return v.text;
  if (Array.isArray(v)) return v.map(part).join('');
  return esc(v);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Markup(out);
}

// A CSS colour from outside data, or the default when it is not a plain colour token.
export function colour(c) {
  return typeof c === 'string' && /^[#\w(),.%\s-]+$/.test(c) ? c : '#0f766e';
}

// A url() value whose quotes, backslashes and line breaks cannot end it early.
export function cssUrl(u) {
  return 'url("' + String(u).replace(/["\\\n\r]/g, (ch) => '\\' + ch.charCodeAt(0).toString(16) + ' ') + '")';
}
