// The downloader: link, probe, formats, the start of a download or a local
// conversion, and the progress and done screens of the job the user is
// looking at. Other jobs run on in the downloads list.
import { $, el, watchOverflow } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toast.js';
import { app, call, on, runtime, onBackendLost, isQuitting } from './bridge.js';
import {
  audioFormats,
  isAudio,
  fmtHeight,
  formatLabel,
  labelOf,
  platformLabel,
  fmtDuration,
  mbps,
  fmtBytes,
  bytesOf,
  timeLeft,
  errText,
  errKind,
  errStatus,
  describeError,
  detailsBox,
  LOST_TEXT
} from './format.js';
import { setStep, placeTabUnderline, selectTab } from './page.js';
import { linkProblem } from './links.js';
import { askConversion } from './convert.js';
import { dialogOpen } from './dialogs.js';
import { consentNeeded, showWelcome } from './welcome.js';
import { showView, menuOpen, closeMenu } from './view.js';
import { showCollection } from './collection.js';
import { offerYtdlp } from './ytdlp.js';
import { renderSubtitleToggles, chosenSubtitleLangs } from './file_settings.js';

let lastProbe = null;
let currentJobId = null;
let currentFormatId = null;
let currentFile = null;
let sourceVideo = null;
let pickedFmt = null;
// Each new start (or submit) bumps this: a start call that answers after a
// newer one was made does not take the screen.
let flowSeq = 0;
// Each change of the current link (submit, repeat, edit, "again") bumps this:
// a probe answer for an older link is dropped.
let linkSeq = 0;

// Events of a job can come before its start call has returned its id. While
// a start call is in flight they are kept by job id and replayed once the
// id is known, so a quick job's end is never lost.
let startsInFlight = 0;
let earlyEvents = {};

function currentStep() {
  let d = $('dl');
  return d ? d.getAttribute('data-step') : '';
}

function linkText() {
  let u = $('dl-url');
  return u ? u.value.trim() : '';
}
function probeDetails() {
  let p = lastProbe || {};
  return { title: p.title || '', url: p.url || '', thumb: p.thumbnail || '', platform: p.platform || '' };
}

// ---------- progress card ----------

function setBar(indet, pct) {
  let bar = $('dl-progress-bar'),
    fill = $('dl-progress-fill');
  if (bar) {
    bar.classList.toggle('indet', indet);
    if (indet || pct == null) bar.removeAttribute('aria-valuenow');
    else bar.setAttribute('aria-valuenow', String(pct));
  }
  if (fill && pct != null) fill.style.width = pct + '%';
}
function setCard(stat, title, sub, pct, rate) {
  if (stat != null) $('progress-stat').textContent = stat;
  if (title != null) $('dl-progress-title').textContent = title;
  if (sub != null) $('dl-progress-sub').textContent = sub;
  if (pct != null) $('dl-progress-pct').textContent = pct;
  if (rate != null) $('dl-progress-rate').textContent = rate;
}
// The line under the title: what is being made, title and format.
function showWhat(fmt, title) {
  let line = $('dl-progress-what');
  if (!line) return;
  let what = [title != null ? title : probeDetails().title, labelOf(fmt) || fmt || ''].filter(Boolean).join(' · ');
  line.textContent = what;
  line.title = what;
  line.hidden = !what;
}
function clearFailure() {
  let box = $('dl-progress');
  if (box) {
    box.classList.remove('failed', 'retrying');
    delete box.dataset.still;
  }
  let fail = $('dl-fail');
  if (fail) fail.hidden = true;
}
function startLook(fmt) {
  clearFailure();
  cardPct = 0;
  setCard('Скачивание', 'Скачиваем файл', 'Сохраняем в папку загрузок', '', '— МБ/с');
  setBar(true, 8);
  showWhat(fmt);
}
function convertLook(audio, fmt) {
  clearFailure();
  cardPct = 0;
  setCard(
    'Конвертация',
    audio ? 'Извлекаем аудио' : 'Меняем качество',
    'Из уже скачанного файла — без повторной загрузки',
    '',
    ''
  );
  setBar(true, 30);
  showWhat(fmt);
}

// The percent the card last showed for the job: a resumed job reports 0
// until its first new bytes, and keeps its place meanwhile.
let cardPct = 0;

function onState(p) {
  let status = p.status,
    pr = Number(p.progress) || 0;
  if (status === 'queued') {
    queuedLook();
    return;
  }
  if (status === 'retrying') {
    retryLook();
    return;
  }
  if (status === 'paused' || status === 'interrupted') return; // the downloads list tells the card
  if (pr <= 0 && status === 'downloading' && cardPct > 0) pr = cardPct;
  if (pr > 0) cardPct = pr;
  let assembling = status === 'muxing' || (status === 'downloading' && pr >= 90);
  if (assembling) setCard(null, 'Файл почти готов', 'Собираем его в единое — осталось совсем чуть-чуть');
  else setCard(null, 'Скачиваем файл', 'Сохраняем в папку загрузок');
  $('dl-progress').classList.remove('retrying');
  let done = Number(p.bytes_done) || 0,
    total = Number(p.bytes_total) || 0;
  if (pr > 0 && (status === 'downloading' || status === 'muxing')) {
    setBar(false, pr);
    let pct = pr + '%';
    if (!assembling && done > 0) pct += ' · ' + bytesOf(done, total);
    let rate = p.speed_bps ? mbps(p.speed_bps) : '— МБ/с';
    let left = timeLeft(done, total, p.speed_bps);
    if (left) rate += ' · ' + left;
    setCard(null, null, null, pct, assembling ? '' : rate);
  } else {
    setBar(true, 8);
    setCard(null, null, null, done > 0 ? bytesOf(done, total) : '', p.speed_bps ? mbps(p.speed_bps) : '— МБ/с');
  }
}

// The link is down and the transfer asks again: the bar keeps its place.
function retryLook() {
  setCard(null, 'Нет связи — повторяем…', 'Уже скачанное сохранится: загрузка продолжится с того же места', null, '');
  $('dl-progress').classList.add('retrying');
  if (cardPct > 0) setBar(false, cardPct);
  else setBar(true, 8);
}

// A job that waits for a free place, or one that stands still.
function queuedLook() {
  $('dl-progress').classList.remove('retrying');
  setCard(null, 'В очереди', 'Начнётся, как только закончится одна из загрузок', '', '');
  setBar(true, 8);
}
function pausedLook(entry) {
  let interrupted = entry.state === 'interrupted';
  $('dl-progress').classList.remove('retrying');
  let why =
    interrupted && entry.error
      ? describeError(entry.error, entry.error_kind || '', entry.error_status).sentence + ' '
      : '';
  setCard(
    null,
    interrupted ? 'Загрузка прервана' : 'На паузе',
    why + 'Уже скачанное сохранено — продолжить можно в «Загрузках».',
    '',
    ''
  );
  let pct = Math.max(0, Math.min(100, Number(entry.progress) || 0));
  setBar(false, pct);
  if (pct > 0) setCard(null, null, null, pct + '%');
}

// The downloads list tells the screen what became of the job it shows.
export function showListState(entry) {
  if (!entry || entry.id !== currentJobId || currentStep() !== 'progress') return;
  if ($('dl-progress').classList.contains('failed')) return;
  if (entry.state === 'paused' || entry.state === 'interrupted') pausedLook(entry);
  else if (entry.state === 'queued') queuedLook();
  else if (entry.state === 'active' && $('dl-progress').dataset.still) onState(entry);
  if (entry.state === 'paused' || entry.state === 'interrupted') $('dl-progress').dataset.still = '1';
  else delete $('dl-progress').dataset.still;
}

// The job whose progress and done screens the downloader shows (none after
// the user left it for another link).
export function followedJob() {
  return currentJobId;
}

// Back to the link step while the job runs on (it stays in the downloads list).
function leaveJob() {
  flowSeq++;
  linkSeq++;
  currentJobId = null;
  clearFailure();
  let u = $('dl-url');
  u.value = '';
  u.dispatchEvent(new Event('input'));
  setStep('url');
  u.focus({ preventScroll: true });
}

// Shows the progress card of a job from the downloads list.
export function watchJob(entry) {
  flowSeq++;
  linkSeq++;
  clearProbeError();
  if (!lastProbe || lastProbe.url !== entry.url) sourceVideo = null;
  lastProbe = {
    url: entry.url || '',
    title: entry.title || '',
    thumbnail: entry.thumbnail || '',
    platform: entry.platform || ''
  };
  currentJobId = entry.id;
  currentFormatId = entry.format_id || null;
  currentFile = null;
  let u = $('dl-url');
  u.value = entry.url || '';
  u.dispatchEvent(new Event('input'));
  showView('download');
  setStep('progress');
  startLook(entry.format_id);
  cardPct = Math.max(0, Math.min(100, Number(entry.progress) || 0));
  showWhat(entry.format_id, entry.title || '');
  delete $('dl-progress').dataset.still;
  if (entry.state === 'active') onState(entry);
  else showListState(entry);
  focusCard();
}

// A failed download keeps its card in the error state (icon, colour, no
// bar or speed) until the user retries or closes it.
function showFailure(desc) {
  setBar(false, 0);
  setCard('Ошибка', desc.sentence, 'Проверь ссылку и попробуй снова', '', '');
  $('dl-progress').classList.add('failed');
  let slot = $('dl-fail-details');
  slot.textContent = '';
  let d = detailsBox(desc.detail);
  if (d) slot.appendChild(d);
  $('dl-fail').hidden = false;
  if (!document.querySelector('.kv-dialog-back')) $('dl-fail-retry').focus({ preventScroll: true });
}

function onJobError(p) {
  let desc = describeError(p.error, p.kind || '', p.status);
  showFailure(desc);
  notify('Не удалось скачать', desc.sentence);
}

function onStartFailed(e) {
  showFailure(linkError(e, linkText()));
}

function retryFailed() {
  if (currentFormatId && linkText()) startVariant(currentFormatId);
}

function dismissFailed() {
  clearFailure();
  setStep('url');
  let u = $('dl-url');
  if (u) u.focus();
}

// A desktop notification for the end of a job the user is not looking at.
function notify(summary, body) {
  if (document.hasFocus()) return;
  call('Notify', summary, body || '').catch(function () {
    /* no notification service */
  });
}

// ---------- events ----------

let HANDLERS = {
  'dl:state': onState,
  'dl:done': function (p) {
    finalizeDone(p);
    notify('Файл готов', (p.file && p.file.filename) || '');
  },
  'dl:error': onJobError,
  'dl:canceled': function () {
    setStep('url');
  }
};

function onEvent(name, p) {
  if (!p || typeof p !== 'object') return;
  if (p.id !== currentJobId || currentJobId == null) {
    if (startsInFlight > 0 && p.id) (earlyEvents[p.id] = earlyEvents[p.id] || []).push([name, p]);
    return;
  }
  HANDLERS[name](p);
}

let subscribed = false;
function subscribe() {
  if (subscribed) return true;
  if (!runtime() || typeof runtime().EventsOn !== 'function') return false;
  Object.keys(HANDLERS).forEach(function (name) {
    on(name, function (p) {
      onEvent(name, p);
    });
  });
  subscribed = true;
  return true;
}

// Runs a start call and follows the job that it answers with. The count goes
// up before the call is made: a backend may send events while it answers.
function followJob(start) {
  startsInFlight++;
  let seq = flowSeq;
  let promise;
  try {
    promise = Promise.resolve(start());
  } catch (e) {
    promise = Promise.reject(e);
  }
  return promise.then(
    function (id) {
      startsInFlight--;
      // A newer start took the screen meanwhile: this job runs on unseen.
      if (seq !== flowSeq) return id;
      currentJobId = id;
      let early = earlyEvents[id] || [];
      if (startsInFlight === 0) earlyEvents = {};
      else delete earlyEvents[id];
      early.forEach(function (ev) {
        onEvent(ev[0], ev[1]);
      });
      return id;
    },
    function (e) {
      startsInFlight--;
      if (startsInFlight === 0) earlyEvents = {};
      if (seq !== flowSeq) return null;
      throw e;
    }
  );
}

// ---------- probe, preview and formats ----------

function resetPreview() {
  let img = $('dl-preview-thumb').querySelector('img');
  img.removeAttribute('src');
  ['dl-preview-duration', 'dl-preview-src', 'dl-preview-title', 'dl-preview-info'].forEach(function (id) {
    $(id).textContent = '';
  });
}

function applyProbe(res, link) {
  $('dl-url-2').value = link != null ? link : linkText();
  let img = $('dl-preview-thumb').querySelector('img');
  img.onerror = function () {
    img.removeAttribute('src');
  };
  if (res.thumbnail) img.src = res.thumbnail;
  else img.removeAttribute('src');
  $('dl-preview-duration').textContent = fmtDuration(res.duration);
  $('dl-preview-src').textContent = platformLabel(res.platform);
  $('dl-preview-title').textContent = res.title || 'Готово к скачиванию';
  let top = 0;
  (res.formats || []).forEach(function (f) {
    if (f && f.kind === 'video' && f.height > top) top = f.height;
  });
  $('dl-preview-info').textContent = top ? 'До ' + top + 'p · с аудио' : 'с аудио';
}

function formatButton(id, kind, label, size, best) {
  let b = el('button', 'dl-format' + (best ? ' best' : ''));
  b.type = 'button';
  b.setAttribute('data-fmt', id);
  b.setAttribute('data-kind', kind);
  b.appendChild(el('span', 'dl-format-label', label));
  if (size) b.appendChild(el('span', 'dl-format-size', size));
  if (best) b.appendChild(el('span', 'dl-format-tag', 'Лучшее'));
  b.addEventListener('click', function () {
    onPickFormat(b);
  });
  return b;
}

function renderFormats(res) {
  let video = (res.formats || []).filter(function (f) {
    return f && f.kind === 'video';
  });
  video.sort(function (a, b) {
    return (b.height || 0) - (a.height || 0);
  });
  let vl = $('formats-video'),
    al = $('formats-audio');
  vl.textContent = '';
  al.textContent = '';
  video.forEach(function (f, i) {
    vl.appendChild(formatButton(f.id, 'video', formatLabel(f), f.approx_size || '', i === 0));
  });
  audioFormats().forEach(function (id, i) {
    al.appendChild(formatButton(id, 'audio', labelOf(id), '', i === 0));
  });
  renderSubtitleToggles(res);
  $('dl-note').textContent = 'Выбери качество или вкладку «Аудио · MP3» — файл сохранится в папку загрузок.';
  let ondisk = $('dl-ondisk');
  if (!ondisk) {
    ondisk = el('p', 'dl-ondisk');
    ondisk.id = 'dl-ondisk';
    ondisk.setAttribute('role', 'status');
    $('dl-note').parentNode.insertBefore(ondisk, $('dl-note').nextSibling);
  }
  ondisk.hidden = true;
  // A new link opens on the video tab with its best format chosen.
  selectTab('video', { instant: true });
  let pick = vl.querySelector('.dl-format.best') || vl.querySelector('.dl-format');
  if (pick) onPickFormat(pick);
  else noPick();
  requestAnimationFrame(placeTabUnderline);
}

function noPick() {
  pickedFmt = null;
  document.querySelectorAll('.dl-format.sel').forEach(function (b) {
    b.classList.remove('sel');
  });
  let go = $('dl-go');
  go.disabled = true;
  go.textContent = 'Скачать';
}

// Whether `fmt` is made from the file on disk rather than downloaded: an
// MP3, or a height below the source's. Same or higher is downloaded again.
function convertible(fmt) {
  if (!sourceVideo) return false;
  let t = fmtHeight(fmt),
    s = fmtHeight(sourceVideo.formatId);
  return isAudio(fmt) || (t > 0 && s > 0 && t < s);
}

function onPickFormat(btn) {
  document.querySelectorAll('.dl-format').forEach(function (b) {
    b.classList.toggle('sel', b === btn);
  });
  pickedFmt = btn.getAttribute('data-fmt');
  let go = $('dl-go');
  go.disabled = false;
  let label = btn.querySelector('.dl-format-label') ? btn.querySelector('.dl-format-label').textContent : pickedFmt;
  go.textContent = (convertible(pickedFmt) ? 'Конвертировать · ' : 'Скачать · ') + label;
}

// A link whose video is on disk already (a finished download of it, its file
// still there): lower qualities and MP3 are made from that file.
function findOnDisk(res, seq) {
  call('ListHistory').then(
    function (items) {
      if (seq !== linkSeq || !Array.isArray(items)) return;
      let best = null;
      items.forEach(function (h) {
        if (!h || h.status !== 'done' || !h.exists || h.url !== res.url || isAudio(h.format_id)) return;
        if (fmtHeight(h.format_id) > 0 && (!best || fmtHeight(h.format_id) > fmtHeight(best.format_id))) best = h;
      });
      if (!best) return;
      if (!sourceVideo || fmtHeight(best.format_id) > fmtHeight(sourceVideo.formatId)) {
        sourceVideo = { path: best.filepath, formatId: best.format_id };
      }
      let note = $('dl-ondisk');
      if (note) {
        note.textContent = '';
        note.appendChild(icon('check', 'kv-note-icon'));
        note.appendChild(
          el(
            'span',
            null,
            'Это видео уже на диске (' +
              (labelOf(sourceVideo.formatId) || sourceVideo.formatId) +
              '). MP3 и качество ниже Korvel сделает из него — без новой загрузки.'
          )
        );
        note.hidden = false;
      }
      let sel = document.querySelector('.dl-format.sel');
      if (sel) onPickFormat(sel);
    },
    function () {
      /* no history: everything is downloaded */
    }
  );
}

// The failure of a link: what is wrong with the link itself comes first.
function linkError(e, text) {
  let kind = errKind(e),
    desc = describeError(errText(e), kind, errStatus(e));
  if (kind === 'unsupported' || kind === 'unknown' || kind === '') {
    let problem = linkProblem(text, kind);
    if (problem) return { sentence: problem, detail: errText(e) };
  }
  return desc;
}

function showProbeError(e, text) {
  let desc = linkError(e, text);
  toast(desc.sentence);
  let note = $('dl-url-error');
  if (!note) return;
  note.textContent = '';
  note.appendChild(icon('alert', 'kv-note-icon'));
  let body = el('div', 'dl-url-error-body');
  body.appendChild(el('span', null, desc.sentence));
  let d = detailsBox(desc.detail);
  if (d) body.appendChild(d);
  note.appendChild(body);
  note.hidden = false;
}
function clearProbeError() {
  let note = $('dl-url-error');
  if (note) {
    note.hidden = true;
    note.textContent = '';
  }
}

function onSubmitUrl(text) {
  let seq = ++linkSeq;
  flowSeq++;
  clearProbeError();
  currentFile = null;
  currentFormatId = null;
  sourceVideo = null;
  pickedFmt = null;
  resetPreview();
  if (!app()) {
    toast('Бэкенд не готов');
    setStep('url');
    return;
  }
  $('dl-url-2').value = text;
  call('Probe', text).then(
    function (res) {
      if (seq !== linkSeq) return; // the user has moved on to another link
      if (res && res.kind === 'collection') {
        // A playlist or channel: its videos to choose from instead of qualities.
        lastProbe = null;
        showCollection(res);
        return;
      }
      lastProbe = res || {};
      applyProbe(lastProbe, text);
      renderFormats(lastProbe);
      setStep('formats');
      if (lastProbe.url) findOnDisk(lastProbe, seq);
      let pick = document.querySelector('.dl-format.sel');
      if (pick && !document.querySelector('.kv-dialog-back')) pick.focus({ preventScroll: true });
    },
    function (e) {
      if (seq !== linkSeq) return;
      showProbeError(e, text);
      setStep('url');
      if (errKind(e) === 'ytdlp') offerYtdlp();
    }
  );
}

// ---------- download or local conversion ----------

// Keyboard focus follows the flow: a button that the new step hid hands it
// to the progress card.
function focusCard() {
  let a = document.activeElement;
  if (document.querySelector('.kv-dialog-back')) return;
  if (
    !a ||
    a === document.body ||
    a.offsetParent === null ||
    a.id === 'dl-go' ||
    (a.closest && a.closest('.kv-history'))
  ) {
    let card = $('dl-progress');
    if (card) card.focus({ preventScroll: true });
  }
}

function startVariant(fmt) {
  if (consentNeeded()) {
    showWelcome();
    return;
  }
  currentFormatId = fmt;
  decideAndRun(fmt);
}

function decideAndRun(fmt) {
  if (app() && sourceVideo) {
    if (convertible(fmt)) {
      let src = sourceVideo;
      call('FileExists', src.path)
        .then(
          function (ok) {
            return !!ok;
          },
          function () {
            return false;
          }
        )
        .then(function (ok) {
          if (ok) convertTo(fmt, src);
          else downloadFormat(fmt);
        });
      return;
    }
  }
  downloadFormat(fmt);
}

function downloadFormat(fmt) {
  flowSeq++;
  setStep('progress');
  startLook(fmt);
  focusCard();
  let link = linkText();
  if (!app() || !link) return;
  let d = probeDetails();
  let langs = isAudio(fmt) ? null : chosenSubtitleLangs();
  followJob(function () {
    return langs
      ? call('StartDownload', link, fmt, d.title, d.thumb, d.platform, langs)
      : call('StartDownload', link, fmt, d.title, d.thumb, d.platform);
  }).catch(onStartFailed);
}

function convertTo(fmt, src) {
  flowSeq++;
  setStep('progress');
  convertLook(isAudio(fmt), fmt);
  focusCard();
  let d = probeDetails();
  followJob(function () {
    return call('ConvertLocal', src.path, fmt, d.title, d.url, d.thumb, d.platform);
  }).catch(function () {
    downloadFormat(fmt);
  });
}

// A conversion of any file on disk (a library card): the progress card
// follows it like a download, with the file's own details.
export function convertFile(file, fmt) {
  if (!app()) return;
  flowSeq++;
  linkSeq++;
  clearProbeError();
  let d = { title: file.title || '', url: file.url || '', thumb: file.thumbnail || '', platform: file.platform || '' };
  if (!lastProbe || lastProbe.url !== d.url || !d.url) sourceVideo = null;
  lastProbe = { url: d.url, title: d.title, thumbnail: d.thumb, platform: d.platform };
  currentFormatId = fmt;
  currentFile = null;
  showView('download');
  setStep('progress');
  convertLook(isAudio(fmt), fmt);
  showWhat(fmt, d.title);
  focusCard();
  followJob(function () {
    return call('ConvertLocal', file.path, fmt, d.title, d.url, d.thumb, d.platform);
  }).catch(function (e) {
    showFailure(describeError(errText(e), errKind(e), errStatus(e)));
  });
}

// "Конвертировать" on the done screen: from the file just made.
function convertDone() {
  if (!currentFile || !currentFile.path) return;
  let src = currentFile,
    fmt = currentFormatId || '';
  let audio = isAudio(fmt) || AUDIO_EXT.test(src.name || '');
  askConversion(src.name, fmtHeight(fmt), audio, function (to) {
    let p = probeDetails();
    convertFile({ path: src.path, title: p.title, url: p.url, thumbnail: p.thumb, platform: p.platform }, to);
  });
}

// ---------- done screen ----------

let AUDIO_EXT = /\.(mp3|m4a|aac|ogg|opus|wav|flac)$/i;

function setupDonePreview(fileName) {
  let box = $('done-preview'),
    poster = $('done-poster'),
    ph = box.querySelector('.done-ph');
  let thumb = lastProbe && lastProbe.thumbnail;
  $('done-play').hidden = true;
  ph.textContent = '';
  let noThumb = function () {
    poster.removeAttribute('src');
    poster.hidden = true;
    box.classList.add('no-thumb');
    ph.textContent = '';
    ph.appendChild(icon(AUDIO_EXT.test(fileName || '') ? 'note' : 'film'));
  };
  if (thumb) {
    // A preview that cannot be loaded (offline, say) falls back to the placeholder.
    poster.onerror = noThumb;
    poster.src = thumb;
    poster.hidden = false;
    box.classList.remove('no-thumb');
  } else {
    noThumb();
  }
}

function finalizeDone(p) {
  let f = p.file || {};
  currentFile = { path: f.filepath || '', name: f.filename || '', size: f.size_bytes || 0 };
  let h = fmtHeight(currentFormatId);
  if (currentFormatId && !isAudio(currentFormatId) && h > 0) {
    if (!sourceVideo || h >= fmtHeight(sourceVideo.formatId))
      sourceVideo = { path: currentFile.path, formatId: currentFormatId };
  }
  $('done-name').textContent = currentFile.name;
  $('done-meta').textContent = [fmtBytes(currentFile.size), labelOf(currentFormatId)].filter(Boolean).join(' · ');
  $('done-path').textContent = currentFile.path;
  $('done-path').title = currentFile.path;
  setupDonePreview(currentFile.name);
  let btn = $('done-btn');
  btn.disabled = false;
  btn.textContent = 'Открыть файл';
  setStep('done');
  if (!document.querySelector('.kv-dialog-back')) btn.focus({ preventScroll: true });
}

// ---------- a history entry again ----------

function bestFormat(res) {
  let video = (res.formats || []).filter(function (f) {
    return f && f.kind === 'video';
  });
  let by = function (list) {
    let best = null;
    list.forEach(function (f) {
      if (!best || (f.height || 0) > (best.height || 0)) best = f;
    });
    return best;
  };
  let pick =
    by(
      video.filter(function (f) {
        return (f.height || 0) <= 1080;
      })
    ) || by(video);
  return pick ? pick.id : 'a320';
}

export function repeat(h) {
  if (!app()) return;
  if (consentNeeded()) {
    showWelcome();
    return;
  }
  showView('download');
  let u = $('dl-url');
  u.value = h.url || '';
  u.dispatchEvent(new Event('input'));
  currentFile = null;
  if (!lastProbe || h.url !== lastProbe.url) sourceVideo = null;
  let seq = ++linkSeq;
  flowSeq++;
  clearProbeError();
  setStep('progress');
  startLook();
  showWhat(h.format_id, h.title || '');
  focusCard();
  call('Probe', h.url).then(
    function (res) {
      if (seq !== linkSeq) return; // another link was chosen meanwhile
      lastProbe = res || {};
      applyProbe(lastProbe, h.url);
      startVariant(h.format_id || bestFormat(lastProbe));
    },
    function (e) {
      if (seq !== linkSeq) return;
      showProbeError(e, h.url);
      setStep('url');
    }
  );
}

// ---------- start-up ----------

export function initDownloader() {
  window.addEventListener(
    'submit',
    function (ev) {
      if (!ev.target || ev.target.id !== 'dl-form') return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      if (dialogOpen()) return; // nothing happens behind an open dialog
      let text = linkText();
      if (!text) return;
      setStep('loading');
      onSubmitUrl(text);
    },
    true
  );
  window.addEventListener(
    'click',
    function (ev) {
      let t = ev.target.closest && ev.target.closest('#dl-go, #done-btn');
      if (!t) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      if (t.id === 'dl-go') {
        if (!t.disabled && pickedFmt) startVariant(pickedFmt);
      } else if (currentFile) {
        call('OpenFile', currentFile.path).catch(function (e) {
          toast('Не удалось открыть: ' + errText(e));
        });
      }
    },
    true
  );
  // Keys of the downloader (dialogs and the menu take Escape first).
  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape' || dialogOpen()) return;
    if (menuOpen()) {
      closeMenu(true);
      return;
    }
    let step = currentStep();
    if (step === 'formats') $('dl-fetch-2').click();
    else if (step === 'progress' && $('dl-progress').classList.contains('failed')) dismissFailed();
  });
  // Leaving the current link makes any answer still on its way stale.
  ['dl-fetch-2', 'done-again'].forEach(function (id) {
    let b = $(id);
    if (b)
      b.addEventListener('click', function () {
        linkSeq++;
        clearProbeError();
      });
  });
  let url = $('dl-url');
  if (url) url.addEventListener('input', clearProbeError);
  document.addEventListener('kv:nopick', noPick);
  // The card of a running job does not go on pretending: it says the backend
  // is away, and the downloads list puts it right once it is back.
  onBackendLost(function () {
    let card = $('dl-progress');
    if (currentStep() !== 'progress' || card.classList.contains('failed')) return;
    setCard(
      null,
      isQuitting() ? 'Korvel закрыт' : LOST_TEXT,
      isQuitting() ? 'Загрузки продолжатся при следующем запуске' : 'Загрузка продолжится, как только связь вернётся',
      null,
      ''
    );
    setBar(false, cardPct);
    card.dataset.still = '1';
  });
  $('dl-fail-retry').addEventListener('click', retryFailed);
  $('dl-fail-close').addEventListener('click', dismissFailed);
  watchOverflow($('formats-video'));
  watchOverflow($('formats-audio'));
  subscribe();
  $('done-btn').textContent = 'Открыть файл';
  $('dl-progress-new').addEventListener('click', leaveJob);
  let again = $('done-again');
  if (again && !$('done-reveal')) {
    let reveal = el('button', 'done-reveal', 'Показать в папке');
    reveal.id = 'done-reveal';
    reveal.type = 'button';
    reveal.addEventListener('click', function () {
      if (currentFile)
        call('RevealInFolder', currentFile.path).catch(function () {
          /* ignored */
        });
    });
    again.parentNode.insertBefore(reveal, again.nextSibling);
    let conv = el('button', 'done-convert', 'Конвертировать');
    conv.id = 'done-convert';
    conv.type = 'button';
    conv.title = 'Другое качество или MP3 из этого файла — без новой загрузки';
    conv.addEventListener('click', convertDone);
    $('done-btn').parentNode.insertBefore(conv, $('done-btn').nextSibling);
  }
  $('dl-done-sub').textContent = 'Файл сохранён в папку загрузок.';
}

// Subscribes to the job events once the runtime is there.
export function subscribeDownloader() {
  subscribe();
}
