// Where the focus goes when a screen is drawn anew: its heading, which takes the focus
// without entering the Tab order, so a keyboard or screen reader user starts reading
// the new screen at its top instead of on a control that no longer exists.
export function focusHeading() {
  const h = document.querySelector('#view h1');
  if (!h) return;
  h.setAttribute('tabindex', '-1');
  h.focus();
}
