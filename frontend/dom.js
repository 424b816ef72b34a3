// Small helpers for building the page node by node: texts from outside are
// always set as plain text, never parsed as markup.

export function $(id) {
  return document.getElementById(id);
}

export function el(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text != null) n.textContent = text;
  return n;
}

// An emoji in the text, drawn by the page's own picture: the window may have
// no emoji font.
export function emoji(ch, kind) {
  return el('span', 'kv-emoji kv-emoji-' + kind, ch);
}

// Lists and dialogs that scroll say so: besides their thin scroll bar they
// fade out (or, for dialogs, shade their buttons) while more lies below.
function markOverflow(node) {
  node.classList.toggle('kv-more-below', node.scrollHeight - node.scrollTop - node.clientHeight > 2);
  node.classList.toggle('kv-more-above', node.scrollTop > 2);
}

export function watchOverflow(node) {
  if (!node || node.kvWatched) return;
  node.kvWatched = true;
  const mark = () => markOverflow(node);
  node.addEventListener('scroll', mark, { passive: true });
  if (window.ResizeObserver) new ResizeObserver(mark).observe(node);
  if (window.MutationObserver) new MutationObserver(mark).observe(node, { childList: true, subtree: true });
  requestAnimationFrame(mark);
}
