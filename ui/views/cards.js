// The cards more than one screen draws: a book's cover (the shelf, the book page), the
// book card of a list to pick from with its small cover (the chooser, both sharing
// screens), and the summary of what is picked (the chooser's bar, the sharing bars).
import { bn, firstThree, size } from '../format.js';
import { html, colour, cssUrl } from '../html.js';
import { ICON } from '../icons.js';
import { coverUrl, isEn } from '../model.js';

// A book's cover on the shelf and the book page: the locally served copy, or the title
// on a block of the book's colour. An installed book whose cover file is gone
// (`cover_size` 0) shows the title as well.
export function coverHtml(s, book, badge) {
  const url = book.cover_size === 0 ? undefined : coverUrl(s.info, s.online, book, true);
  if (url) return html`<span class="cover" style="background-image:${cssUrl(url)}">${badge}</span>`;
  return html`<span class="cover blank" style="background-color:${colour(book.color)}">${badge}<span class="blank-t">${book.title}</span></span>`;
}

// A book's small cover: its title and class on its colour, which the picture, when there
// is one and it loads, covers; a picture that is missing leaves the title in view.
export function thumbHtml(b, url) {
  return html`<span class="thumb" style="background-color:${colour(b.color)}" aria-hidden="true"><span class="thumb-t">${
    b.title}<small>${b.cls ? b.cls.label : b.class_label}</small></span>${
    url ? html`<span class="thumb-img" style="background-image:${cssUrl(url)}"></span>` : ''}</span>`;
}

// One book card of a list to pick from: `b` is a catalogue book (with its class `cls`),
// `have` marks it installed (a tag instead of a checkbox), `on` ticked, `url` its cover
// (else its colour), `withClass` puts its class before the chapter count, `tag` replaces
// the size at its end. The chooser and the sharing screens draw their lists with it.
export function pickCard(b, { have, on, url, withClass, tag }) {
  return html`<label class="pick${on ? ' on' : ''}${have ? ' have' : ''}">${
    have ? '' : html`<input type="checkbox" value="${b.id}" data-id="${b.id}"${on ? html` checked` : ''}>`
  }${thumbHtml(b, url)}<span class="t"><b>${b.title}${
    isEn(b) ? html` <span class="tag-en">English</span>` : ''}</b><small>${
    withClass ? html`${b.cls.label} · ` : ''}${bn((b.chapters || []).length)}টি অধ্যায়</small></span>${
    have ? html`<span class="have-tag">${ICON.check} ডাউনলোড হয়েছে</span>`
      : tag || html`<span class="sz">${size(b.size)}</span>`
  }</label>`;
}

// The summary of picked books (`pickedSummary`, `exportSummary`): their count and size
// with the shared files counted once, and their first titles; or the hint to pick some.
export function sumView(sum) {
  if (!sum.books.length) return html`<div class="sum"><b>বই বেছে নাও</b><small>একাধিক বই একসাথে বাছতে পারো</small></div>`;
  return html`<div class="sum"><b>${bn(sum.books.length)}টি বই · ${size(sum.bytes)}</b><small>${
    firstThree(sum.books.map((b) => b.title), 'টি')}${
    sum.shared ? ' · সব বইয়ে লাগে এমন সাধারণ ফাইল ' + size(sum.shared) + ' (একবারই)' : ''
  }</small></div>`;
}
