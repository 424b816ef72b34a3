// "Конвертировать": a lower quality or an MP3 made from a file already on
// disk, without a new download. Only what can come out better than nothing
// is offered: heights below the file's own and the MP3 bitrates.
import { el } from './dom.js';
import { labelOf, videoFormats, audioFormats, fmtHeight } from './format.js';
import { openDialog, closeDialog, present } from './dialogs.js';

// The formats a file of `height` lines (0: unknown or audio) converts to.
export function conversionsFor(height, audioOnly) {
  const video = audioOnly || !(height > 0) ? [] : videoFormats().filter((f) => fmtHeight(f) < height);
  return video.concat(audioFormats());
}

// Asks which format to make from the file `name`; `run(fmt)` starts it.
export function askConversion(name, height, audioOnly, run) {
  const d = openDialog('kv-convert');
  const inner = el('div', 'kv-dialog-body');
  const head = el('h2', 'kv-dialog-title', 'Конвертировать');
  inner.appendChild(head);
  inner.appendChild(
    el('p', 'kv-dialog-text', 'Из файла «' + name + '» — без новой загрузки. Сам файл останется как есть.')
  );
  const list = el('div', 'kv-convert-list');
  list.setAttribute('role', 'group');
  list.setAttribute('aria-label', 'Во что конвертировать');
  const close = () => closeDialog(d.back, 170);
  conversionsFor(height, audioOnly).forEach((f) => {
    const b = el('button', 'kv-convert-opt', labelOf(f));
    b.type = 'button';
    b.setAttribute('data-fmt', f);
    b.addEventListener('click', () => {
      close();
      run(f);
    });
    list.appendChild(b);
  });
  inner.appendChild(list);
  const row = el('div', 'kv-dialog-actions');
  const no = el('button', 'kv-btn', 'Отмена');
  no.type = 'button';
  no.addEventListener('click', close);
  row.appendChild(no);
  inner.appendChild(row);
  d.box.appendChild(inner);
  d.back.onOutside = close;
  present(d, head, list.querySelector('.kv-convert-opt'), close);
}
