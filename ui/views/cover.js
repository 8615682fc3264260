// A book's cover on the shelf and the book page: the locally served copy, or the
// title on a block of the book's colour.
import { html, colour, cssUrl } from '../html.js';
import { coverUrl } from '../model.js';

// An installed book whose cover file is gone (`cover_size` 0) shows the title as well.
export function coverHtml(s, book, badge) {
  const url = book.cover_size === 0 ? undefined : coverUrl(s.info, s.online, book, true);
  if (url) return html`<span class="cover" style="background-image:${cssUrl(url)}">${badge}</span>`;
  return html`<span class="cover blank" style="background-color:${colour(book.color)}">${badge}<span class="blank-t">${book.title}</span></span>`;
}
