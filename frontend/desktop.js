// Desktop integration: the bridge to the backend, the downloader flow, the
// welcome dialog, the toolbar and menu, the history page and the window chrome.
(function () {
  'use strict';

  var APP_VERSION = '1.0.0';
  var OK_NAME = 'OK';
  // Addresses of the donation page and the feedback form; none in this version.
  var DONATE_URL = '';
  var FEEDBACK_URL = '';
  var HIST_PAGE = 50;

  // ---------- bridge ----------

  // The binding object is looked up at every use: the shell may add it late.
  function app() { return (window.korvel && window.korvel.App) || null; }

  // Calls that a live backend answers at once. One of them hanging longer
  // than QUICK_MS means the backend has stopped answering.
  var QUICK = { ConsentAccepted: 1, GetDownloadDir: 1, ListHistory: 1, FileExists: 1, ListLibrary: 1,
    DeleteHistoryItem: 1, ClearHistory: 1 };
  var QUICK_MS = 8000;

  function call(name) {
    var a = app();
    var args = Array.prototype.slice.call(arguments, 1);
    if (!a || typeof a[name] !== 'function') return Promise.reject('Бэкенд не готов');
    var p;
    try { p = Promise.resolve(a[name].apply(a, args)); } catch (e) { p = Promise.reject(e); }
    var watch = QUICK[name] ? setTimeout(backendLost, QUICK_MS) : null;
    return p.then(function (v) {
      clearTimeout(watch);
      backendAnswered();
      return v;
    }, function (e) {
      clearTimeout(watch);
      if (e && e.kind === 'backend') backendLost(); else backendAnswered();
      throw e;
    });
  }

  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }
  // Shared with player.js, which is loaded after this file.
  window.kvBridge = { app: app, call: call, el: el, isLost: function () { return lost; } };

  var SVG_NS = 'http://www.w3.org/2000/svg';
  // Icons are fixed markup of this page (never outside text).
  var ICONS = {
    clock: '<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/><path d="M12 7v5l3 2"/>',
    menu: '<path d="M4 7h16M4 12h16M4 17h16"/>',
    chevron: '<path d="M6 9l6 6 6-6"/>',
    min: '<path d="M5 12h14"/>',
    max: '<rect x="5" y="5" width="14" height="14" rx="1.5"/>',
    close: '<path d="M6 6l12 12M18 6L6 18"/>',
    alert: '<circle cx="12" cy="12" r="9.5"/><path d="M12 7.5v5.5"/><path d="M12 16.5h.01"/>',
    folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
    bin: '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3"/>',
    note: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
    film: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 4v16M17 4v16M3 8h4M3 12h4M3 16h4M17 8h4M17 12h4M17 16h4"/>',
    reveal: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M12 11v5M9.5 13.5L12 11l2.5 2.5"/>'
  };
  function icon(name, cls) {
    var s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('fill', 'none');
    s.setAttribute('stroke', 'currentColor');
    s.setAttribute('stroke-width', '2');
    s.setAttribute('stroke-linecap', 'round');
    s.setAttribute('stroke-linejoin', 'round');
    s.setAttribute('aria-hidden', 'true');
    if (cls) s.setAttribute('class', cls);
    s.innerHTML = ICONS[name];
    return s;
  }

  // ---------- formats and shared formatting ----------

  var FMT_LABEL = {
    v2160: 'MP4 · 2160p (4K)', v1440: 'MP4 · 1440p (2K)', v1080: 'MP4 · 1080p',
    v720: 'MP4 · 720p', v480: 'MP4 · 480p', v360: 'MP4 · 360p',
    a320: 'MP3 · 320 kbps', a192: 'MP3 · 192 kbps', a128: 'MP3 · 128 kbps'
  };
  var FMT_HEIGHT = { v2160: 2160, v1440: 1440, v1080: 1080, v720: 720, v480: 480, v360: 360 };
  var AUDIO_FORMATS = ['a320', 'a192', 'a128'];

  function isAudio(id) { return typeof id === 'string' && id.charAt(0) === 'a'; }
  function fmtHeight(id) { return FMT_HEIGHT[id] || 0; }
  function formatLabel(f) {
    if (FMT_LABEL[f.id]) return FMT_LABEL[f.id];
    return f.height ? 'MP4 · ' + f.height + 'p' : 'MP4';
  }
  function labelOf(id) { return FMT_LABEL[id] || ''; }

  function platformLabel(code) {
    switch (code) {
      case 'rutube': return 'Rutube';
      case 'vk_video': return 'VK Видео';
      case 'vk_audio': return 'VK Аудио';
      case 'ok': return OK_NAME;
      case 'youtube': return 'YouTube';
      default: return 'Источник';
    }
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  function fmtDuration(sec) {
    if (!sec) return '';
    var s = Math.round(sec);
    var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    return h > 0 ? h + ':' + pad2(m) + ':' + pad2(r) : m + ':' + pad2(r);
  }

  function mbps(bps) { return ((bps || 0) / 1048576).toFixed(1) + ' МБ/с'; }

  function fmtBytes(n) {
    if (!n) return '';
    var units = ['Б', 'КБ', 'МБ', 'ГБ'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + units[i];
  }

  function fmtDur(ms) {
    var s = Math.round((ms || 0) / 1000);
    if (s <= 0) return 'меньше секунды';
    if (s < 60) return s + ' с';
    var m = Math.floor(s / 60), r = s % 60;
    return r ? m + ' мин ' + r + ' с' : m + ' мин';
  }

  function errText(e) {
    if (e && typeof e === 'object' && e.message) return e.message;
    if (typeof e === 'string') return e;
    return 'Что-то пошло не так';
  }

  function friendlyError(msg) {
    var m = String(msg || '').toLowerCase();
    var has = function () {
      for (var i = 0; i < arguments.length; i++) if (m.indexOf(arguments[i]) >= 0) return true;
      return false;
    };
    if (has('vk_audio', 'not implemented')) return 'VK Аудио пока не поддерживается — нужна авторизованная сессия. Видео работает.';
    if (has('private', 'login')) return 'Видео приватное или требует входа.';
    if (has('unavailable', 'removed', 'deleted')) return 'Видео недоступно или удалено.';
    if (has('yt-dlp', 'youtube')) return 'YouTube пока не поддерживается. Доступны Rutube, VK Видео и ' + OK_NAME + '.';
    if (has('ffmpeg')) return 'Нет ffmpeg — он нужен для сборки MP4/MP3. Положи ffmpeg.exe рядом с Korvel.exe.';
    return msg || 'Проверь ссылку и попробуй снова';
  }

  var LOST_TEXT = 'Korvel не отвечает…';

  // Short sentences for the kinds of failure the backend names; failures the
  // page already explained in its own words keep that text.
  var KIND_TEXT = {
    dns: 'Не удаётся найти сервер площадки. Проверь подключение к интернету.',
    network: 'Нет связи с площадкой. Проверь подключение к интернету и попробуй снова.',
    tls: 'Не удалось установить защищённое соединение с площадкой. Проверь дату и время на компьютере, антивирус или прокси.',
    timeout: 'Площадка слишком долго не отвечает. Попробуй ещё раз чуть позже.',
    private: 'Видео приватное или требует входа.',
    removed: 'Видео недоступно или удалено.',
    region: 'Видео недоступно в твоём регионе или заблокировано правообладателем.',
    ytdlp: 'YouTube пока не поддерживается. Доступны Rutube, VK Видео и ' + OK_NAME + '.',
    ffmpeg: 'Нет ffmpeg — он нужен для сборки MP4/MP3. Положи ffmpeg.exe рядом с Korvel.exe.',
    disk_full: 'На диске закончилось место. Освободи место или выбери другую папку загрузок в меню.',
    permission: 'Нет доступа к папке загрузок. Выбери в меню папку, в которую можно записывать.',
    backend: LOST_TEXT
  };

  function httpSentence(detail) {
    var m = /(?:->\s*|http error\s+)(\d{3})/i.exec(detail || '');
    var code = m ? Number(m[1]) : 0;
    if (code === 404 || code === 410) return 'Площадка не нашла видео (ошибка ' + code + '). Проверь ссылку.';
    if (code === 401 || code === 403) return 'Площадка не дала доступ к видео (ошибка ' + code + '). Попробуй ещё раз позже.';
    if (code === 429) return 'Площадка просит подождать: слишком много запросов (ошибка 429). Попробуй через пару минут.';
    if (code >= 500) return 'Сервер площадки сейчас не работает (ошибка ' + code + '). Попробуй позже.';
    return 'Площадка ответила ошибкой' + (code ? ' ' + code : '') + '. Попробуй ещё раз позже.';
  }

  function errKind(e) { return e && typeof e === 'object' && typeof e.kind === 'string' ? e.kind : ''; }

  // What to tell the user about a failure: a short Russian sentence, and the
  // technical text (when it says more) for the "Подробнее" disclosure.
  function describeError(text, kind) {
    text = String(text || '');
    var lower = text.toLowerCase();
    var sentence;
    if (lower.indexOf('vk_audio') >= 0 || lower.indexOf('not implemented') >= 0) sentence = friendlyError(text);
    else if (kind === 'http') sentence = httpSentence(text);
    else if (KIND_TEXT[kind]) sentence = KIND_TEXT[kind];
    else {
      sentence = friendlyError(text);
      // The backend's own messages are Russian already; anything else is technical.
      if (sentence === text && !/[а-яё]/i.test(text)) sentence = 'Что-то пошло не так. Попробуй ещё раз.';
    }
    return { sentence: sentence, detail: text && text !== sentence ? text : '' };
  }

  // A "Подробнее" disclosure with the technical text, or nothing without one.
  function detailsBox(detail) {
    if (!detail) return null;
    var d = el('details', 'kv-details');
    d.appendChild(el('summary', null, 'Подробнее'));
    d.appendChild(el('pre', 'kv-details-text', detail));
    return d;
  }

  window.kvFmt = { fmtDuration: fmtDuration, fmtBytes: fmtBytes, mbps: mbps, fmtDur: fmtDur, friendlyError: friendlyError,
    platformLabel: platformLabel, describeError: describeError };

  // ---------- scrolling that shows ----------

  // Lists and dialogs that scroll say so: besides their thin scroll bar they
  // fade out (or, for dialogs, shade their buttons) while more lies below.
  function markOverflow(node) {
    node.classList.toggle('kv-more-below', node.scrollHeight - node.scrollTop - node.clientHeight > 2);
    node.classList.toggle('kv-more-above', node.scrollTop > 2);
  }
  function watchOverflow(node) {
    if (!node || node.kvWatched) return;
    node.kvWatched = true;
    var mark = function () { markOverflow(node); };
    node.addEventListener('scroll', mark, { passive: true });
    if (window.ResizeObserver) new ResizeObserver(mark).observe(node);
    if (window.MutationObserver) new MutationObserver(mark).observe(node, { childList: true, subtree: true });
    requestAnimationFrame(mark);
  }
  window.kvWatchOverflow = watchOverflow;

  // ---------- toast ----------

  var toastTimer = null;
  function kvToast(text) {
    var t = $('kv-toast');
    if (!t) {
      t = el('div', 'kv-toast');
      t.id = 'kv-toast';
      t.setAttribute('role', 'status');
      document.body.appendChild(t);
    }
    t.textContent = text;
    t.classList.remove('show');
    void t.offsetWidth;
    t.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.classList.remove('show'); }, 3200);
  }
  window.kvToast = kvToast;

  // ---------- a backend that stopped answering ----------

  // Set when a call could not reach the backend (or a quick one hung); the
  // page then says so, keeps what it showed and asks again every few seconds.
  var lost = false;
  var quitting = false;
  var pollTimer = null;
  var polling = false;
  var POLL_MS = 2000;

  function backendLost() {
    if (lost) return;
    lost = true;
    showLostBanner();
    if (!histLoaded) renderHistory();
    schedulePoll();
  }

  function backendAnswered() {
    if (!lost || quitting) return;
    lost = false;
    clearTimeout(pollTimer);
    var b = $('kv-lost');
    if (b) b.hidden = true;
    kvToast('Связь с Korvel восстановлена');
    // What was shown while it was away is read again.
    call('GetDownloadDir').then(function (d) { downloadDir = d || null; showDir(); }, function () { /* stays */ });
    var hist = $('kv-history');
    if (hist && hist.classList.contains('on')) {
      if (!$('kv-sub-downloads').hidden) refreshHistory();
      else if (typeof window.kvLoadLibrary === 'function') window.kvLoadLibrary();
    } else if (!histLoaded) {
      refreshHistory();
    }
  }

  function schedulePoll() {
    clearTimeout(pollTimer);
    if (quitting) return; // the program was closed on purpose
    pollTimer = setTimeout(poll, POLL_MS);
  }

  function poll() {
    if (!lost || polling) return;
    polling = true;
    call('ConsentAccepted').then(null, function () { /* still away */ }).then(function () {
      polling = false;
      if (lost) schedulePoll();
    });
  }

  function showLostBanner() {
    var b = $('kv-lost');
    if (!b) {
      b = el('div', 'kv-lost');
      b.id = 'kv-lost';
      b.setAttribute('role', 'alert');
      b.appendChild(icon('alert', 'kv-lost-icon'));
      var text = el('div', 'kv-lost-text');
      text.appendChild(el('b', null, LOST_TEXT));
      text.appendChild(el('span', 'kv-lost-sub'));
      b.appendChild(text);
      var retry = el('button', 'kv-btn kv-lost-retry', 'Повторить');
      retry.type = 'button';
      retry.addEventListener('click', function () { clearTimeout(pollTimer); poll(); });
      b.appendChild(retry);
      document.body.appendChild(b);
    }
    b.querySelector('.kv-lost-sub').textContent = quitting
      ? 'Korvel закрыт — эту вкладку можно закрыть.'
      : 'Пробуем подключиться снова. Если программа закрыта, запусти её ещё раз.';
    b.querySelector('.kv-lost-retry').hidden = quitting;
    b.hidden = false;
  }

  // ---------- downloader state ----------

  var lastProbe = null;
  var currentJobId = null;
  var currentFormatId = null;
  var currentFile = null;
  var sourceVideo = null;
  var pickedFmt = null;
  // Each new start (or submit) bumps this: a start call that answers after a
  // newer one was made does not take the screen.
  var flowSeq = 0;
  // Each change of the current link (submit, repeat, edit, "again") bumps this:
  // a probe answer for an older link is dropped.
  var linkSeq = 0;
  // "needed" while the terms are not accepted: nothing is downloaded then.
  var consent = 'unknown';

  // Events of a job can come before its start call has returned its id. While
  // a start call is in flight they are kept by job id and replayed once the
  // id is known, so a quick job's end is never lost.
  var startsInFlight = 0;
  var earlyEvents = {};

  function setStep(step) {
    try { if (typeof window.setStep === 'function') window.setStep(step); else $('dl').setAttribute('data-step', step); } catch (e) { /* a missing step switch never breaks the flow */ }
  }
  function currentStep() { var d = $('dl'); return d ? d.getAttribute('data-step') : ''; }

  function linkText() { var u = $('dl-url'); return u ? u.value.trim() : ''; }
  function probeDetails() {
    var p = lastProbe || {};
    return { title: p.title || '', url: p.url || '', thumb: p.thumbnail || '', platform: p.platform || '' };
  }

  // ---------- progress card ----------

  function setBar(indet, pct) {
    var bar = $('dl-progress-bar'), fill = $('dl-progress-fill');
    if (bar) {
      bar.classList.toggle('indet', indet);
      if (indet || pct == null) bar.removeAttribute('aria-valuenow'); else bar.setAttribute('aria-valuenow', String(pct));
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
    var line = $('dl-progress-what');
    if (!line) return;
    var what = [title != null ? title : probeDetails().title, labelOf(fmt) || fmt || ''].filter(Boolean).join(' · ');
    line.textContent = what;
    line.title = what;
    line.hidden = !what;
  }
  function clearFailure() {
    var box = $('dl-progress');
    if (box) box.classList.remove('failed');
    var fail = $('dl-fail');
    if (fail) fail.hidden = true;
  }
  function startLook(fmt) {
    clearFailure();
    setCard('Скачивание', 'Скачиваем файл', 'Сохраняем в папку загрузок', '', '— МБ/с');
    setBar(true, 8);
    showWhat(fmt);
  }
  function convertLook(audio, fmt) {
    clearFailure();
    setCard('Конвертация', audio ? 'Извлекаем аудио' : 'Меняем качество', 'Из уже скачанного файла — без повторной загрузки', '', '');
    setBar(true, 30);
    showWhat(fmt);
  }

  function onState(p) {
    var status = p.status, pr = Number(p.progress) || 0;
    var assembling = status === 'muxing' || (status === 'downloading' && pr >= 90);
    if (assembling) setCard(null, 'Файл почти готов', 'Собираем его в единое — осталось совсем чуть-чуть');
    else setCard(null, 'Скачиваем файл', 'Сохраняем в папку загрузок');
    if (pr > 0 && (status === 'downloading' || status === 'muxing')) {
      setBar(false, pr);
      setCard(null, null, null, pr + '%', assembling ? '' : (p.speed_bps ? mbps(p.speed_bps) : '— МБ/с'));
    } else {
      setBar(true, 8);
      setCard(null, null, null, '', '— МБ/с');
    }
  }

  // A failed download keeps its card in the error state (icon, colour, no
  // bar or speed) until the user retries or closes it.
  function showFailure(desc) {
    setBar(false, 0);
    setCard('Ошибка', desc.sentence, 'Проверь ссылку и попробуй снова', '', '');
    $('dl-progress').classList.add('failed');
    var slot = $('dl-fail-details');
    slot.textContent = '';
    var d = detailsBox(desc.detail);
    if (d) slot.appendChild(d);
    $('dl-fail').hidden = false;
    if (!document.querySelector('.kv-dialog-back')) $('dl-fail-retry').focus({ preventScroll: true });
  }

  function onJobError(p) {
    var desc = describeError(p.error, p.kind || '');
    showFailure(desc);
    notify('Не удалось скачать', desc.sentence);
  }

  function onStartFailed(e) {
    showFailure(describeError(errText(e), errKind(e)));
  }

  function retryFailed() {
    if (currentFormatId && linkText()) startVariant(currentFormatId);
  }

  function dismissFailed() {
    clearFailure();
    setStep('url');
    var u = $('dl-url');
    if (u) u.focus();
  }

  // A desktop notification for the end of a job the user is not looking at.
  function notify(summary, body) {
    if (document.hasFocus()) return;
    call('Notify', summary, body || '').catch(function () { /* no notification service */ });
  }

  // ---------- events ----------

  var HANDLERS = {
    'dl:state': onState,
    'dl:done': function (p) {
      finalizeDone(p);
      notify('Файл готов', (p.file && p.file.filename) || '');
    },
    'dl:error': onJobError,
    'dl:canceled': function () { setStep('url'); }
  };

  function onEvent(name, p) {
    if (!p || typeof p !== 'object') return;
    if (p.id !== currentJobId || currentJobId == null) {
      if (startsInFlight > 0 && p.id) (earlyEvents[p.id] = earlyEvents[p.id] || []).push([name, p]);
      return;
    }
    HANDLERS[name](p);
  }

  var subscribed = false;
  function subscribe() {
    if (subscribed) return true;
    var k = window.korvel;
    if (!k || typeof k.EventsOn !== 'function') return false;
    Object.keys(HANDLERS).forEach(function (name) {
      k.EventsOn(name, function (p) { onEvent(name, p); });
    });
    subscribed = true;
    return true;
  }

  // Runs a start call and follows the job that it answers with. The count goes
  // up before the call is made: a backend may send events while it answers.
  function followJob(start) {
    startsInFlight++;
    var seq = flowSeq;
    var promise;
    try { promise = Promise.resolve(start()); } catch (e) { promise = Promise.reject(e); }
    return promise.then(function (id) {
      startsInFlight--;
      // A newer start took the screen meanwhile: this job runs on unseen.
      if (seq !== flowSeq) return id;
      currentJobId = id;
      var early = earlyEvents[id] || [];
      if (startsInFlight === 0) earlyEvents = {};
      else delete earlyEvents[id];
      early.forEach(function (ev) { onEvent(ev[0], ev[1]); });
      return id;
    }, function (e) {
      startsInFlight--;
      if (startsInFlight === 0) earlyEvents = {};
      if (seq !== flowSeq) return null;
      throw e;
    });
  }

  // ---------- probe, preview and formats ----------

  function resetPreview() {
    var img = $('dl-preview-thumb').querySelector('img');
    img.removeAttribute('src');
    ['dl-preview-duration', 'dl-preview-src', 'dl-preview-title', 'dl-preview-info'].forEach(function (id) { $(id).textContent = ''; });
  }

  function applyProbe(res, link) {
    $('dl-url-2').value = link != null ? link : linkText();
    var img = $('dl-preview-thumb').querySelector('img');
    img.onerror = function () { img.removeAttribute('src'); };
    if (res.thumbnail) img.src = res.thumbnail; else img.removeAttribute('src');
    $('dl-preview-duration').textContent = fmtDuration(res.duration);
    $('dl-preview-src').textContent = platformLabel(res.platform);
    $('dl-preview-title').textContent = res.title || 'Готово к скачиванию';
    var top = 0;
    (res.formats || []).forEach(function (f) { if (f && f.kind === 'video' && f.height > top) top = f.height; });
    $('dl-preview-info').textContent = top ? 'До ' + top + 'p · с аудио' : 'с аудио';
  }

  function formatButton(id, kind, label, size, best) {
    var b = el('button', 'dl-format' + (best ? ' best' : ''));
    b.type = 'button';
    b.setAttribute('data-fmt', id);
    b.setAttribute('data-kind', kind);
    b.appendChild(el('span', 'dl-format-label', label));
    if (size) b.appendChild(el('span', 'dl-format-size', size));
    if (best) b.appendChild(el('span', 'dl-format-tag', 'Лучшее'));
    b.addEventListener('click', function () { onPickFormat(b); });
    return b;
  }

  function renderFormats(res) {
    var video = (res.formats || []).filter(function (f) { return f && f.kind === 'video'; });
    video.sort(function (a, b) { return (b.height || 0) - (a.height || 0); });
    var vl = $('formats-video'), al = $('formats-audio');
    vl.textContent = '';
    al.textContent = '';
    video.forEach(function (f, i) { vl.appendChild(formatButton(f.id, 'video', formatLabel(f), f.approx_size || '', i === 0)); });
    AUDIO_FORMATS.forEach(function (id, i) { al.appendChild(formatButton(id, 'audio', FMT_LABEL[id], '', i === 0)); });
    $('dl-note').textContent = 'Выбери качество или вкладку «Аудио · MP3» — файл сохранится в папку загрузок.';
    var pick = vl.querySelector('.dl-format.best') || vl.querySelector('.dl-format');
    if (pick) onPickFormat(pick);
    else {
      pickedFmt = null;
      var go = $('dl-go');
      go.disabled = true;
      go.textContent = 'Скачать';
    }
    if (typeof window.kvPlaceTabUnderline === 'function') requestAnimationFrame(window.kvPlaceTabUnderline);
  }

  function onPickFormat(btn) {
    document.querySelectorAll('.dl-format').forEach(function (b) { b.classList.toggle('sel', b === btn); });
    pickedFmt = btn.getAttribute('data-fmt');
    var go = $('dl-go');
    go.disabled = false;
    go.textContent = 'Скачать · ' + (btn.querySelector('.dl-format-label') ? btn.querySelector('.dl-format-label').textContent : pickedFmt);
  }

  function showProbeError(e) {
    var desc = describeError(errText(e), errKind(e));
    kvToast(desc.sentence);
    var note = $('dl-url-error');
    if (!note) return;
    note.textContent = '';
    note.appendChild(icon('alert', 'kv-note-icon'));
    var body = el('div', 'dl-url-error-body');
    body.appendChild(el('span', null, desc.sentence));
    var d = detailsBox(desc.detail);
    if (d) body.appendChild(d);
    note.appendChild(body);
    note.hidden = false;
  }
  function clearProbeError() {
    var note = $('dl-url-error');
    if (note) { note.hidden = true; note.textContent = ''; }
  }

  function onSubmitUrl(text) {
    var seq = ++linkSeq;
    flowSeq++;
    clearProbeError();
    currentFile = null;
    currentFormatId = null;
    sourceVideo = null;
    pickedFmt = null;
    resetPreview();
    if (!app()) {
      kvToast('Бэкенд не готов');
      setStep('url');
      return;
    }
    $('dl-url-2').value = text;
    call('Probe', text).then(function (res) {
      if (seq !== linkSeq) return; // the user has moved on to another link
      lastProbe = res || {};
      applyProbe(lastProbe, text);
      renderFormats(lastProbe);
      setStep('formats');
      var pick = document.querySelector('.dl-format.sel');
      if (pick && !document.querySelector('.kv-dialog-back')) pick.focus({ preventScroll: true });
    }, function (e) {
      if (seq !== linkSeq) return;
      showProbeError(e);
      setStep('url');
    });
  }

  // ---------- download or local conversion ----------

  // Keyboard focus follows the flow: a button that the new step hid hands it
  // to the progress card.
  function focusCard() {
    var a = document.activeElement;
    if (document.querySelector('.kv-dialog-back')) return;
    if (!a || a === document.body || a.offsetParent === null || a.id === 'dl-go' || (a.closest && a.closest('.kv-history'))) {
      var card = $('dl-progress');
      if (card) card.focus({ preventScroll: true });
    }
  }

  function startVariant(fmt) {
    if (consent === 'needed') { showWelcome(); return; }
    currentFormatId = fmt;
    decideAndRun(fmt);
  }

  function decideAndRun(fmt) {
    if (app() && sourceVideo) {
      var t = fmtHeight(fmt), s = fmtHeight(sourceVideo.formatId);
      var fits = isAudio(fmt) || (t > 0 && s > 0 && t < s);
      if (fits) {
        var src = sourceVideo;
        call('FileExists', src.path).then(function (ok) { return !!ok; }, function () { return false; }).then(function (ok) {
          if (ok) convertTo(fmt, src); else downloadFormat(fmt);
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
    var link = linkText();
    if (!app() || !link) return;
    var d = probeDetails();
    followJob(function () { return call('StartDownload', link, fmt, d.title, d.thumb, d.platform); }).catch(onStartFailed);
  }

  function convertTo(fmt, src) {
    flowSeq++;
    setStep('progress');
    convertLook(isAudio(fmt), fmt);
    focusCard();
    var d = probeDetails();
    followJob(function () { return call('ConvertLocal', src.path, fmt, d.title, d.url, d.thumb, d.platform); }).catch(function () { downloadFormat(fmt); });
  }

  // ---------- done screen ----------

  var AUDIO_EXT = /\.(mp3|m4a|aac|ogg|opus|wav|flac)$/i;

  function setupDonePreview(fileName) {
    var box = $('done-preview'), poster = $('done-poster'), ph = box.querySelector('.done-ph');
    var thumb = lastProbe && lastProbe.thumbnail;
    $('done-play').hidden = true;
    ph.textContent = '';
    var noThumb = function () {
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
    var f = p.file || {};
    currentFile = { path: f.filepath || '', name: f.filename || '', size: f.size_bytes || 0 };
    var h = fmtHeight(currentFormatId);
    if (currentFormatId && !isAudio(currentFormatId) && h > 0) {
      if (!sourceVideo || h >= fmtHeight(sourceVideo.formatId)) sourceVideo = { path: currentFile.path, formatId: currentFormatId };
    }
    $('done-name').textContent = currentFile.name;
    $('done-meta').textContent = [fmtBytes(currentFile.size), labelOf(currentFormatId)].filter(Boolean).join(' · ');
    $('done-path').textContent = currentFile.path;
    $('done-path').title = currentFile.path;
    setupDonePreview(currentFile.name);
    var btn = $('done-btn');
    btn.disabled = false;
    btn.textContent = 'Открыть файл';
    setStep('done');
    if (!document.querySelector('.kv-dialog-back')) btn.focus({ preventScroll: true });
    if (typeof window.kvRefreshHistory === 'function') window.kvRefreshHistory();
  }

  // ---------- welcome dialog ----------

  function waitForApp(tries, then) {
    if (app()) { then(); return; }
    if (tries <= 0) return;
    setTimeout(function () { waitForApp(tries - 1, then); }, 100);
  }

  function maybeWelcome() {
    waitForApp(101, function () {
      subscribe();
      call('ConsentAccepted').then(function (ok) {
        if (ok) { if (consent === 'unknown') consent = 'given'; } else showWelcome();
      }, function () { /* no dialog */ });
    });
  }

  var dialogSeq = 0;

  function showWelcome() {
    consent = 'needed';
    if (document.querySelector('.kv-welcome')) return;
    var id = 'kv-dlg-' + (++dialogSeq);
    var back = el('div', 'kv-dialog-back kv-welcome');
    var box = el('div', 'kv-dialog kv-welcome-box');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.setAttribute('aria-labelledby', id + '-title');
    box.setAttribute('aria-describedby', id + '-lead');
    var banner = el('img', 'kv-dialog-banner');
    banner.src = 'images/update-banner.svg';
    banner.alt = '';
    box.appendChild(banner);
    var body = el('div', 'kv-dialog-body');
    var title = el('h2', 'kv-dialog-title', 'Добро пожаловать в Korvel');
    title.id = id + '-title';
    body.appendChild(title);
    var lead = el('p', 'kv-welcome-lead', 'Korvel — технический инструмент: он скачивает видео и музыку с Rutube, VK Видео и OK напрямую по ссылке, которую ты указываешь. Сам Korvel ничего не размещает и не распространяет.');
    lead.id = id + '-lead';
    body.appendChild(lead);
    var legal = el('div', 'kv-welcome-legal kv-scroll');
    // The legal text scrolls: it takes focus so that the keys scroll it too.
    legal.tabIndex = 0;
    legal.setAttribute('role', 'region');
    legal.setAttribute('aria-label', 'Условия использования');
    legal.appendChild(el('p', null, 'Законные способы использования: свободное воспроизведение в личных целях (ст. 1273 ГК РФ); использование в информационных, научных, учебных и культурных целях с указанием автора и источника (ст. 1274 ГК РФ); скачивание собственного контента и материалов под открытыми лицензиями.'));
    legal.appendChild(el('p', null, 'Ответственность за соблюдение авторских и смежных прав, а также правил площадок несёт пользователь.'));
    body.appendChild(legal);
    var label = el('label', 'kv-check');
    var cb = el('input');
    cb.type = 'checkbox';
    label.appendChild(cb);
    label.appendChild(el('span', 'kv-check-box'));
    label.appendChild(el('span', 'kv-check-text', 'Подтверждаю, что у меня есть законное основание скачивать материалы и я несу ответственность за их использование.'));
    body.appendChild(label);
    var go = el('button', 'kv-btn kv-btn-accent kv-welcome-go', 'Принять и продолжить');
    go.type = 'button';
    go.disabled = true;
    body.appendChild(go);
    box.appendChild(body);
    back.appendChild(box);
    cb.addEventListener('change', function () {
      label.classList.toggle('on', cb.checked);
      go.disabled = !cb.checked;
    });
    go.addEventListener('click', function () {
      if (!cb.checked) return;
      consent = 'given';
      call('AcceptConsent').catch(function () { /* the dialog closes all the same */ });
      closeDialog(back, 180);
    });
    document.body.appendChild(back);
    watchOverflow(legal);
    watchOverflow(box);
    // No Escape and no click beside it: only acceptance closes it.
    pushDialog(back, box, null, box);
    requestAnimationFrame(function () { back.classList.add('open'); });
  }
  window.kvShowWelcome = showWelcome;

  // ---------- dialogs ----------

  // Open dialogs, the top one last. The top one keeps the keyboard: the page
  // behind it is inert (the window buttons excepted, which stay usable), Tab
  // cycles inside it, and focus returns where it was when it closes.
  var dialogs = [];
  var inerted = [];
  var FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

  function winControls() { return document.querySelector('.kv-winctl'); }

  function setInert(top) {
    inerted.forEach(function (n) { n.inert = false; n.removeAttribute('inert'); });
    inerted = [];
    if (!top) return;
    var keep = winControls();
    (function walk(parent) {
      Array.prototype.forEach.call(parent.children, function (c) {
        if (c === top || c.tagName === 'SCRIPT' || c.tagName === 'STYLE') return;
        if (c.getAttribute('role') === 'status' || c.getAttribute('role') === 'alert') return;
        if (keep && c.contains(keep)) { if (c !== keep) walk(c); return; }
        c.inert = true;
        c.setAttribute('inert', '');
        inerted.push(c);
      });
    })(document.body);
  }

  function focusablesIn(box) {
    return Array.prototype.filter.call(box.querySelectorAll(FOCUSABLE), function (n) {
      return n.getClientRects().length > 0 && !n.closest('[inert]');
    });
  }

  function pushDialog(back, box, onEscape, first) {
    box.tabIndex = -1;
    var d = { back: back, box: box, onEscape: onEscape, returnTo: document.activeElement };
    dialogs.push(d);
    closeMenu();
    setInert(back);
    (first || focusablesIn(box)[0] || box).focus({ preventScroll: true });
  }

  function popDialog(back) {
    var i = -1;
    dialogs.forEach(function (d, k) { if (d.back === back) i = k; });
    if (i < 0) return;
    var d = dialogs.splice(i, 1)[0];
    var top = dialogs[dialogs.length - 1];
    setInert(top ? top.back : null);
    if (top) { top.box.focus({ preventScroll: true }); return; }
    var r = d.returnTo;
    if (r && r.isConnected && r !== document.body && r.getClientRects().length) r.focus({ preventScroll: true });
    else if (currentStep() === 'url' && $('dl-url').getClientRects().length) $('dl-url').focus({ preventScroll: true });
  }

  document.addEventListener('keydown', function (ev) {
    var top = dialogs[dialogs.length - 1];
    if (!top) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      if (top.onEscape) top.onEscape();
      return;
    }
    if (ev.key !== 'Tab') return;
    var list = focusablesIn(top.box);
    if (!list.length) { ev.preventDefault(); top.box.focus(); return; }
    var a = document.activeElement;
    var inside = top.box.contains(a) && a !== top.box;
    if (ev.shiftKey && (!inside || a === list[0])) { ev.preventDefault(); list[list.length - 1].focus(); }
    else if (!ev.shiftKey && (!inside || a === list[list.length - 1])) { ev.preventDefault(); list[0].focus(); }
  }, true);

  // Focus that lands outside the top dialog (a click on the blurred page, an
  // engine without inert) is taken back inside.
  document.addEventListener('focusin', function (ev) {
    var top = dialogs[dialogs.length - 1];
    if (!top || top.back.contains(ev.target)) return;
    var ctl = winControls();
    if (ctl && ctl.contains(ev.target)) return;
    (focusablesIn(top.box)[0] || top.box).focus({ preventScroll: true });
  });

  function closeDialog(back, ms) {
    popDialog(back);
    back.classList.remove('open');
    back.classList.add('closing');
    setTimeout(function () { if (back.parentNode) back.parentNode.removeChild(back); }, ms);
  }

  function openDialog(boxClass) {
    var back = el('div', 'kv-dialog-back');
    var box = el('div', 'kv-dialog kv-scroll' + (boxClass ? ' ' + boxClass : ''));
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    back.appendChild(box);
    back.addEventListener('click', function (ev) { if (ev.target === back && back.onOutside) back.onOutside(); });
    document.body.appendChild(back);
    watchOverflow(box);
    requestAnimationFrame(function () { back.classList.add('open'); });
    return { back: back, box: box };
  }

  // Labels the dialog by its title, shows it and hands it the keyboard.
  function present(d, title, first, onEscape) {
    var id = 'kv-dlg-' + (++dialogSeq);
    if (title) {
      title.id = id + '-title';
      d.box.setAttribute('aria-labelledby', title.id);
    }
    pushDialog(d.back, d.box, onEscape, first);
  }

  // body: a node, or a list of nodes.
  function kvInfoDialog(title, body, opts) {
    opts = opts || {};
    var d = openDialog(opts.wide ? 'wide' : '');
    if (opts.banner) {
      var img = el('img', 'kv-dialog-banner');
      img.src = opts.banner;
      img.alt = '';
      d.box.appendChild(img);
    }
    var inner = el('div', 'kv-dialog-body');
    var head = el('h2', 'kv-dialog-title', title);
    inner.appendChild(head);
    var content = el('div', 'kv-dialog-text');
    [].concat(body).forEach(function (n) { content.appendChild(typeof n === 'string' ? el('p', null, n) : n); });
    inner.appendChild(content);
    var row = el('div', 'kv-dialog-actions');
    var ok = el('button', 'kv-btn kv-btn-accent', 'Понятно');
    ok.type = 'button';
    row.appendChild(ok);
    inner.appendChild(row);
    d.box.appendChild(inner);
    var close = function () { closeDialog(d.back, 170); };
    ok.addEventListener('click', close);
    d.back.onOutside = close;
    present(d, head, ok, close);
    return d.back;
  }
  window.kvInfoDialog = kvInfoDialog;

  function kvConfirm(message) {
    return new Promise(function (resolve) {
      var d = openDialog('kv-confirm');
      var inner = el('div', 'kv-dialog-body');
      var text = el('p', 'kv-dialog-text', message);
      inner.appendChild(text);
      var row = el('div', 'kv-dialog-actions');
      var no = el('button', 'kv-btn', 'Отмена');
      var yes = el('button', 'kv-btn kv-btn-accent', 'Да');
      no.type = yes.type = 'button';
      row.appendChild(no);
      row.appendChild(yes);
      inner.appendChild(row);
      d.box.appendChild(inner);
      var done = function (v) { closeDialog(d.back, 170); resolve(v); };
      no.addEventListener('click', function () { done(false); });
      yes.addEventListener('click', function () { done(true); });
      d.back.onOutside = function () { done(false); };
      d.box.setAttribute('role', 'alertdialog');
      present(d, text, no, function () { done(false); });
    });
  }
  window.kvConfirm = kvConfirm;

  function list(items) {
    var ul = el('ul', 'kv-dialog-list');
    items.forEach(function (t) { ul.appendChild(el('li', null, t)); });
    return ul;
  }
  function head(t) { return el('h3', 'kv-dialog-sub', t); }
  function muted(t) { return el('p', 'kv-muted', t); }

  function showAbout() {
    kvInfoDialog('О проекте', [
      'Korvel — программа для компьютера, которая сохраняет видео и музыку с Rutube, VK Видео и OK прямо на твой компьютер.',
      'Бесплатно и без регистрации, без рекламы, капч и таймеров. Файлы идут напрямую с серверов площадки — наши серверы трафик не видят и не хранят.',
      head('Что умеет'),
      list(['Видео до 4K (2160p) и аудио MP3 до 320 kbps',
        'Смена качества и извлечение MP3 без повторной загрузки',
        'Медиатека и история загрузок — всё хранится локально на компьютере']),
      muted('Версия ' + APP_VERSION + ' · Windows 10/11 · Korvel — технический инструмент; за законное использование скачанного отвечает пользователь.')
    ]);
  }

  function showGuide() {
    kvInfoDialog('Инструкция', [
      head('Как скачать'),
      list(['Вставь ссылку на вкладке «Скачать» — подойдёт и «грязная» ссылка, и ссылка без http://.',
        'Выбери качество или вкладку «Аудио · MP3» — файл сохранится в папку загрузок.',
        'Готовый файл можно пересохранить в другом качестве или извлечь из него MP3: если на диске уже есть версия получше, Korvel сделает это локально, без новой загрузки.']),
      head('Плеер и медиатека'),
      list(['В медиатеке собраны все скачанные файлы; щелчок открывает файл в системном плеере.',
        'Фильтр «Видео/Аудио», вид карточками или списком, на каждой карточке — кнопка «Показать в папке».']),
      head('Полезно знать'),
      list(['Для полной скорости отключи VPN.',
        'Поддерживаются Rutube, VK Видео и OK; музыка VK требует авторизации и пока недоступна.',
        'Папку загрузок можно сменить в меню.'])
    ]);
  }

  // yt-dlp is a separate program that goes stale as YouTube changes; say which
  // one is used and how to get a fresh one when it is older than six months.
  function ytdlpStatus() {
    var box = el('div', 'kv-ytdlp');
    call('YtdlpVersion').then(function (v) {
      if (!v || !v.version) {
        box.appendChild(muted('yt-dlp не найден — без него YouTube недоступен. Установи его: pipx install yt-dlp.'));
        return;
      }
      box.appendChild(el('p', 'kv-version-line', 'yt-dlp (загрузка с YouTube): версия ' + v.version));
      if (v.stale) {
        box.appendChild(el('p', 'kv-ytdlp-stale',
          'Эта версия yt-dlp старше шести месяцев: YouTube часто меняется, а в новых выпусках исправлены и ошибки ' +
          'безопасности. Установи свежую: pipx install yt-dlp (или python3 -m pip install --user -U yt-dlp), ' +
          'либо положи файл yt-dlp со страницы github.com/yt-dlp/yt-dlp/releases рядом с программой. ' +
          'Korvel сам выберет более новую версию при следующем запуске.'));
      }
    }).catch(function () { /* no backend: nothing to say */ });
    return box;
  }

  function showUpdates() {
    kvInfoDialog('Обновления', [
      el('p', 'kv-version-line', 'Версия ' + APP_VERSION + ' — первый выпуск, это самая новая версия.'),
      ytdlpStatus(),
      head('Что в этой версии'),
      list(['Загрузка с Rutube, VK Видео и OK: видео до 4K и MP3 до 320 kbps',
        'Медиатека с превью, открытие в системном плеере',
        'История загрузок со скоростью и временем',
        'Смена качества и извлечение MP3 без повторной загрузки',
        'Портативная версия одним исполняемым файлом']),
      muted('Новые версии будут публиковаться на сайте; автоматическая проверка обновлений появится в следующей версии.')
    ], { wide: true, banner: 'images/update-banner.svg' });
  }

  function openExternal(url) {
    var k = window.korvel;
    if (k && typeof k.BrowserOpenURL === 'function') k.BrowserOpenURL(url);
    else window.open(url, '_blank', 'noopener');
  }

  function showDonate() {
    if (DONATE_URL) { openExternal(DONATE_URL); return; }
    var dim = el('p', 'kv-dim', 'Ссылка для пожертвований скоро появится здесь.');
    var thanks = el('p', null, 'Спасибо, что хочешь поддержать проект! ');
    thanks.appendChild(emoji('🧡', 'heart'));
    kvInfoDialog('Пожертвования', [thanks, dim]);
  }

  function showFeedback() {
    if (FEEDBACK_URL) { openExternal(FEEDBACK_URL); return; }
    kvInfoDialog('Обратная связь', [el('p', 'kv-dim', 'Форма обратной связи скоро появится здесь.')]);
  }

  // ---------- toolbar and menu ----------

  var downloadDir = null;

  function menuItem(text, action, cls) {
    var b = el('button', 'kv-menu-item' + (cls ? ' ' + cls : ''), text);
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    if (action) b.addEventListener('click', function () { closeMenu(true); action(); });
    return b;
  }

  var menuWrap = null;
  function separator() {
    var sep = el('div', 'kv-menu-sep');
    sep.setAttribute('role', 'separator');
    return sep;
  }
  function closeMenu(refocus) {
    if (!menuWrap || !menuWrap.classList.contains('open')) return;
    var btn = menuWrap.querySelector('.kv-menu-btn');
    var hadFocus = menuWrap.contains(document.activeElement);
    menuWrap.classList.remove('open');
    btn.classList.remove('on');
    btn.setAttribute('aria-expanded', 'false');
    if (refocus || hadFocus) btn.focus();
  }

  // An emoji in the text, drawn by the page's own picture: the window may have
  // no emoji font.
  function emoji(ch, kind) { return el('span', 'kv-emoji kv-emoji-' + kind, ch); }

  function showDir() {
    var line = $('kv-menu-dir');
    if (!line) return;
    line.textContent = '';
    if (!downloadDir) { line.textContent = '—'; return; }
    line.appendChild(emoji('📁', 'folder'));
    line.appendChild(document.createTextNode(' ' + downloadDir));
  }

  function inWindow() { var k = window.korvel; return !(k && k.InWindow === false); }

  function folderChosen(dir) {
    downloadDir = dir;
    showDir();
    kvToast('Папка обновлена');
  }

  function changeFolder() {
    if (!app()) return;
    // A browser tab has no native folder dialog: the folder is typed instead.
    if (!inWindow()) { typeFolder(); return; }
    call('ChooseDownloadDir').then(function (dir) {
      if (dir) folderChosen(dir);
    }, function (e) {
      if (/no window/i.test(errText(e))) typeFolder(); else kvToast(errText(e));
    });
  }

  function typeFolder() {
    var d = openDialog('kv-folder');
    var inner = el('div', 'kv-dialog-body');
    var head = el('h2', 'kv-dialog-title', 'Папка загрузок');
    inner.appendChild(head);
    inner.appendChild(el('p', 'kv-dialog-text', 'Korvel открыт в браузере, а браузер не показывает окно выбора папки. Впиши полный путь к папке — если её нет, Korvel её создаст.'));
    var form = el('form', 'kv-folder-form');
    form.noValidate = true;
    var label = el('label', 'kv-field-label', 'Путь к папке');
    var input = el('input', 'kv-field');
    input.type = 'text';
    input.id = 'kv-folder-path';
    input.spellcheck = false;
    input.autocomplete = 'off';
    input.value = downloadDir || '';
    label.htmlFor = input.id;
    var err = el('p', 'kv-field-error');
    err.setAttribute('role', 'alert');
    err.hidden = true;
    form.appendChild(label);
    form.appendChild(input);
    form.appendChild(err);
    var row = el('div', 'kv-dialog-actions');
    var no = el('button', 'kv-btn', 'Отмена');
    no.type = 'button';
    var yes = el('button', 'kv-btn kv-btn-accent', 'Сохранить');
    yes.type = 'submit';
    row.appendChild(no);
    row.appendChild(yes);
    form.appendChild(row);
    inner.appendChild(form);
    d.box.appendChild(inner);
    var close = function () { closeDialog(d.back, 170); };
    no.addEventListener('click', close);
    d.back.onOutside = close;
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      ev.stopPropagation();
      yes.disabled = true;
      call('SetDownloadDir', input.value).then(function (dir) {
        close();
        folderChosen(dir || input.value.trim());
      }, function (e) {
        yes.disabled = false;
        err.textContent = describeError(errText(e), errKind(e)).sentence;
        err.hidden = false;
        input.focus();
      });
    });
    present(d, head, input, close);
    input.select();
  }

  function clearProfile() {
    if (!app()) return;
    kvConfirm('Очистить данные профиля? Удалится история загрузок и снова появится окно приветствия. Файлы на диске сохранятся.').then(function (yes) {
      if (!yes) return;
      call('ClearProfile').then(function () {
        refreshHistory();
        kvToast('Данные профиля очищены');
        showWelcome();
      }, function (e) { kvToast(errText(e)); });
    });
  }

  function buildToolbar(tools) {
    document.documentElement.setAttribute('data-theme', 'light');
    try { localStorage.setItem('kv_theme', 'light'); } catch (e) { /* storage may be off */ }

    var bar = el('div', 'kv-toolbar');
    bar.id = 'kv-toolbar';

    var hist = el('button', 'kv-tool kv-hist-btn');
    hist.id = 'kv-hist-btn';
    hist.type = 'button';
    hist.title = 'История загрузок';
    hist.appendChild(icon('clock'));
    hist.appendChild(el('span', null, 'История'));
    hist.addEventListener('click', function () { showView('history'); });
    bar.appendChild(hist);

    menuWrap = el('div', 'kv-menu-wrap');
    var mbtn = el('button', 'kv-tool kv-menu-btn');
    mbtn.id = 'kv-menu-btn';
    mbtn.type = 'button';
    mbtn.setAttribute('aria-haspopup', 'menu');
    mbtn.appendChild(icon('menu'));
    mbtn.appendChild(el('span', null, 'Меню'));
    mbtn.appendChild(icon('chevron', 'kv-chev'));
    var menu = el('div', 'kv-app-menu');
    menu.id = 'kv-app-menu';
    menu.setAttribute('role', 'menu');
    menu.appendChild(menuItem('О проекте', showAbout));
    menu.appendChild(menuItem('Инструкция', showGuide));
    menu.appendChild(menuItem('Обновления', showUpdates));
    menu.appendChild(menuItem('Пожертвования', showDonate));
    menu.appendChild(menuItem('Обратная связь', showFeedback));
    menu.appendChild(separator());
    var dark = menuItem('Тёмная тема', null, 'kv-menu-dark');
    dark.disabled = true;
    dark.appendChild(el('span', 'kv-badge', 'В разработке'));
    menu.appendChild(dark);
    var dir = el('div', 'kv-menu-dir', '—');
    dir.id = 'kv-menu-dir';
    dir.title = 'Папка загрузок';
    dir.setAttribute('role', 'menuitem');
    dir.setAttribute('aria-disabled', 'true');
    menu.appendChild(dir);
    menu.appendChild(menuItem('Сменить папку загрузок…', changeFolder));
    menu.appendChild(separator());
    menu.appendChild(menuItem('Очистить данные профиля', clearProfile, 'kv-danger'));
    menuWrap.appendChild(mbtn);
    menuWrap.appendChild(menu);
    mbtn.setAttribute('aria-expanded', 'false');
    mbtn.setAttribute('aria-controls', 'kv-app-menu');
    mbtn.addEventListener('click', function (ev) {
      var open = !menuWrap.classList.contains('open');
      menuWrap.classList.toggle('open', open);
      mbtn.classList.toggle('on', open);
      mbtn.setAttribute('aria-expanded', String(open));
      // Opened from the keyboard: the first item takes the focus.
      if (open && ev.detail === 0) {
        var first = menu.querySelector('.kv-menu-item:not(:disabled)');
        if (first) first.focus();
      }
    });
    menu.addEventListener('keydown', function (ev) {
      if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
      var items = Array.prototype.slice.call(menu.querySelectorAll('.kv-menu-item:not(:disabled)'));
      var i = items.indexOf(document.activeElement);
      ev.preventDefault();
      var next = items[(i + (ev.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
      if (next) next.focus();
    });
    document.addEventListener('click', function (ev) { if (menuWrap && !menuWrap.contains(ev.target)) closeMenu(); });
    bar.appendChild(menuWrap);
    tools.appendChild(bar);

    call('GetDownloadDir').then(function (d) { downloadDir = d || null; showDir(); }, function () { /* stays "—" */ });
  }

  function showView(view) {
    if (typeof window.kvShowView === 'function') window.kvShowView(view);
  }

  // ---------- window chrome ----------

  function win() { return (window.korvel && window.korvel.Window) || null; }
  function winCall(name) {
    var w = win();
    if (!w || typeof w[name] !== 'function') return Promise.resolve(null);
    try { return Promise.resolve(w[name]()); } catch (e) { return Promise.resolve(null); }
  }
  function readMaximised() {
    winCall('IsMaximised').then(function (m) {
      if (m == null) return;
      document.documentElement.classList.toggle('kv-maximized', !!m);
    }, function () { /* unknown: keep the class */ });
  }

  function winButton(cls, label, name, action) {
    var b = el('button', 'kv-win ' + cls);
    b.id = cls;
    b.type = 'button';
    b.title = label;
    b.setAttribute('aria-label', label);
    b.appendChild(icon(name));
    b.addEventListener('click', action);
    return b;
  }

  function setupWindowChrome(tools) {
    var header = document.querySelector('header');
    if (!header) return;
    header.classList.add('kv-titlebar');
    header.style.setProperty('--kv-drag', 'drag');
    tools.style.setProperty('--kv-drag', 'no-drag');
    var logo = header.querySelector('.logo');
    if (logo) logo.style.setProperty('--kv-drag', 'no-drag');
    header.addEventListener('dblclick', function (ev) {
      var t = ev.target;
      if (t.closest && (t.closest('a, button, input, select') || t.closest('.nav-tools'))) return;
      winCall('ToggleMaximise').then(function () { setTimeout(readMaximised, 90); });
    });
    var box = el('div', 'kv-winctl');
    box.style.setProperty('--kv-drag', 'no-drag');
    box.appendChild(winButton('kv-win-min', 'Свернуть', 'min', function () { winCall('Minimise'); }));
    box.appendChild(winButton('kv-win-max', 'Развернуть', 'max', function () {
      winCall('ToggleMaximise').then(function () { setTimeout(readMaximised, 90); });
    }));
    box.appendChild(winButton('kv-win-close', 'Закрыть', 'close', function () {
      if (inWindow()) { winCall('Quit'); return; }
      // In a browser tab the button stops the program behind the page: ask first.
      kvConfirm('Закрыть Korvel? Загрузки, которые идут сейчас, остановятся.').then(function (yes) {
        if (!yes) return;
        quitting = true;
        winCall('Quit').then(backendLost, backendLost);
      });
    }));
    // Only a window of our own can be minimised or maximised.
    if (!inWindow()) {
      document.documentElement.classList.add('kv-in-browser');
      box.querySelector('.kv-win-min').hidden = true;
      box.querySelector('.kv-win-max').hidden = true;
    }
    (document.getElementById('kv-toolbar') || tools).appendChild(box);
    readMaximised();
    window.addEventListener('resize', readMaximised);
  }

  function whenTools(frames, then) {
    var tools = document.querySelector('.nav-tools');
    if (tools) { then(tools); return; }
    if (frames <= 0) return;
    requestAnimationFrame(function () { whenTools(frames - 1, then); });
  }

  // ---------- history page ----------

  var history = [];
  var histShown = 0;
  var histLoaded = false;
  var histSeq = 0;

  function buildHistoryUI() {
    if ($('kv-history')) return;
    var sec = el('section', 'kv-history');
    sec.id = 'kv-history';
    var inner = el('div', 'kv-history-inner');
    var headRow = el('div', 'kv-hist-head');
    var titles = el('div', 'kv-hist-titles');
    titles.appendChild(el('h2', 'kv-hist-title', 'История'));
    titles.appendChild(el('p', 'kv-hist-lead', 'Загрузки и библиотека этого компьютера'));
    headRow.appendChild(titles);
    var subtabs = el('div', 'kv-subtabs');
    [['downloads', 'История загрузок'], ['library', 'Библиотека видео']].forEach(function (s, i) {
      var b = el('button', 'kv-subtab' + (i === 0 ? ' on' : ''), s[1]);
      b.type = 'button';
      b.setAttribute('data-sub', s[0]);
      b.addEventListener('click', function () { chooseSub(s[0]); });
      subtabs.appendChild(b);
    });
    headRow.appendChild(subtabs);
    inner.appendChild(headRow);

    var down = el('div', 'kv-sub-panel');
    down.id = 'kv-sub-downloads';
    var actions = el('div', 'kv-hist-actions');
    var clear = el('button', 'kv-btn kv-btn-ghost');
    clear.id = 'kv-hist-clear';
    clear.type = 'button';
    clear.appendChild(icon('bin'));
    clear.appendChild(el('span', null, 'Очистить всё'));
    clear.addEventListener('click', function () {
      if (!app()) return;
      kvConfirm('Очистить всю историю? Файлы на диске останутся.').then(function (yes) {
        if (!yes) return;
        call('ClearHistory').then(refreshHistory, function (e) { kvToast(errText(e)); });
      });
    });
    actions.appendChild(clear);
    down.appendChild(actions);
    var listEl = el('div', 'kv-hist-list');
    listEl.id = 'kv-hist-list';
    down.appendChild(listEl);
    inner.appendChild(down);

    var lib = el('div', 'kv-sub-panel');
    lib.id = 'kv-sub-library';
    lib.hidden = true;
    inner.appendChild(lib);

    sec.appendChild(inner);
    document.body.appendChild(sec);
  }

  function chooseSub(sub) {
    document.querySelectorAll('#kv-history .kv-subtab').forEach(function (b) { b.classList.toggle('on', b.getAttribute('data-sub') === sub); });
    $('kv-sub-downloads').hidden = sub !== 'downloads';
    $('kv-sub-library').hidden = sub !== 'library';
    if (sub === 'downloads') refreshHistory();
    else if (typeof window.kvLoadLibrary === 'function') window.kvLoadLibrary();
  }

  // Reloads may overlap; only the answer to the newest request is shown. A
  // backend that cannot be reached leaves the list as it was.
  function refreshHistory() {
    if (!app()) return Promise.resolve();
    var seq = ++histSeq;
    return call('ListHistory').then(function (items) { return Array.isArray(items) ? items : []; }, function (e) {
      return errKind(e) === 'backend' ? null : [];
    }).then(function (items) {
      if (seq !== histSeq) return;
      if (items === null) { if (!histLoaded) renderHistory(); return; }
      history = items;
      histLoaded = true;
      histShown = Math.min(HIST_PAGE, history.length);
      renderHistory();
    });
  }

  function kvRefreshHistory() {
    buildHistoryUI();
    return refreshHistory();
  }
  window.kvRefreshHistory = kvRefreshHistory;

  function renderHistory() {
    var listEl = $('kv-hist-list');
    if (!listEl) return;
    $('kv-hist-clear').hidden = history.length === 0;
    listEl.textContent = '';
    if (!histLoaded && lost) {
      var away = el('div', 'kv-hist-empty kv-hist-lost');
      away.appendChild(el('b', null, LOST_TEXT));
      away.appendChild(el('span', null, 'История загрузок появится, как только связь вернётся.'));
      listEl.appendChild(away);
      return;
    }
    if (!histLoaded) return;
    if (!history.length) {
      listEl.appendChild(el('div', 'kv-hist-empty', 'Пока пусто. Скачанные файлы появятся здесь.'));
      return;
    }
    for (var i = 0; i < histShown; i++) listEl.appendChild(historyRow(history[i]));
    var rest = history.length - histShown;
    if (rest > 0) {
      var more = el('button', 'kv-btn kv-hist-more', 'Показать ещё (' + rest + ')');
      more.type = 'button';
      more.addEventListener('click', function () {
        histShown = Math.min(histShown + HIST_PAGE, history.length);
        renderHistory();
      });
      listEl.appendChild(more);
    }
  }

  function sparklineSVG(samples) {
    if (!samples || samples.length < 2) return null;
    var max = Math.max.apply(null, samples) || 1;
    var n = samples.length;
    var pts = samples.map(function (v, i) {
      return (i / (n - 1) * 160).toFixed(1) + ',' + (28 - (v / max) * 24 - 2).toFixed(1);
    });
    var s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('class', 'kv-spark');
    s.setAttribute('viewBox', '0 0 160 28');
    s.setAttribute('preserveAspectRatio', 'none');
    var area = document.createElementNS(SVG_NS, 'polygon');
    area.setAttribute('class', 'kv-spark-area');
    area.setAttribute('points', '0,28 ' + pts.join(' ') + ' 160,28');
    var line = document.createElementNS(SVG_NS, 'polyline');
    line.setAttribute('class', 'kv-spark-line');
    line.setAttribute('points', pts.join(' '));
    line.setAttribute('vector-effect', 'non-scaling-stroke');
    s.appendChild(area);
    s.appendChild(line);
    return s;
  }

  function timeLine(createdAt) {
    var d = new Date((createdAt || 0) * 1000);
    var date = d.toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
    return date + ' · ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function rowButton(text, cls, action) {
    var b = el('button', 'kv-row-btn' + (cls ? ' ' + cls : ''), text);
    b.type = 'button';
    b.addEventListener('click', function () { if (app()) action(); });
    return b;
  }

  // One history row, built node by node: titles and links come from outside.
  function historyRow(h) {
    var failed = h.status !== 'done';
    var missing = !failed && !h.exists;
    var row = el('div', 'kv-hist-item' + (failed || missing ? ' dim' : ''));
    row.setAttribute('data-id', h.id || '');

    var thumb = el('div', 'kv-hist-thumb');
    if (h.thumbnail) {
      var img = el('img');
      img.loading = 'lazy';
      img.alt = '';
      img.onerror = function () { if (img.parentNode) img.parentNode.removeChild(img); };
      img.src = h.thumbnail;
      thumb.appendChild(img);
    }
    row.appendChild(thumb);

    var main = el('div', 'kv-hist-main');
    var name = h.title || h.filename || h.url || '';
    var nameEl = el('div', 'kv-hist-name', name);
    nameEl.title = name; // long titles show in full under the pointer
    main.appendChild(nameEl);
    main.appendChild(el('div', 'kv-hist-sub', [platformLabel(h.platform), labelOf(h.format_id) || h.format_id, fmtBytes(h.size_bytes)].filter(Boolean).join(' · ')));
    var time = el('div', 'kv-hist-time', timeLine(h.created_at));
    if (failed) {
      time.appendChild(document.createTextNode(' · '));
      time.appendChild(el('span', 'kv-err', 'ошибка'));
    }
    main.appendChild(time);
    if (missing) main.appendChild(el('div', 'kv-hist-missing', 'Файла нет в папке — удалён или перемещён'));

    if (!failed && (h.duration_ms || h.avg_speed_bps)) {
      var metrics = el('div', 'kv-hist-metrics');
      if (h.duration_ms) {
        var c1 = el('span', 'kv-chip', 'за ');
        c1.appendChild(el('b', null, fmtDur(h.duration_ms)));
        metrics.appendChild(c1);
      }
      if (h.avg_speed_bps) {
        var c2 = el('span', 'kv-chip fast');
        c2.appendChild(el('b', null, mbps(h.avg_speed_bps)));
        metrics.appendChild(c2);
      }
      if (h.peak_speed_bps) {
        var c3 = el('span', 'kv-chip', 'пик ');
        c3.appendChild(el('b', null, mbps(h.peak_speed_bps)));
        metrics.appendChild(c3);
      }
      var spark = sparklineSVG(h.speed_samples);
      if (spark) metrics.appendChild(spark);
      main.appendChild(metrics);
    }

    var bar = el('div', 'kv-hist-bar');
    if (failed) bar.appendChild(rowButton('Повторить', 'accent', function () { repeat(h); }));
    else if (missing) bar.appendChild(rowButton('Скачать заново', 'accent', function () { repeat(h); }));
    else {
      bar.appendChild(rowButton('Открыть', '', function () {
        call('OpenFile', h.filepath).catch(function (e) { kvToast('Файл не найден: ' + errText(e)); });
      }));
      bar.appendChild(rowButton('Открыть папку', '', function () {
        call('RevealInFolder', h.filepath).catch(function () { kvToast('Файл не найден'); });
      }));
      bar.appendChild(rowButton('Ещё раз', '', function () { repeat(h); }));
    }
    bar.appendChild(el('span', 'kv-spacer'));
    bar.appendChild(rowButton('Удалить', 'kv-del', function () {
      call('DeleteHistoryItem', h.id).then(refreshHistory, function (e) { kvToast(errText(e)); });
    }));
    main.appendChild(bar);
    row.appendChild(main);
    return row;
  }

  function bestFormat(res) {
    var video = (res.formats || []).filter(function (f) { return f && f.kind === 'video'; });
    var by = function (list) {
      var best = null;
      list.forEach(function (f) { if (!best || (f.height || 0) > (best.height || 0)) best = f; });
      return best;
    };
    var pick = by(video.filter(function (f) { return (f.height || 0) <= 1080; })) || by(video);
    return pick ? pick.id : 'a320';
  }

  function repeat(h) {
    if (!app()) return;
    if (consent === 'needed') { showWelcome(); return; }
    showView('download');
    var u = $('dl-url');
    u.value = h.url || '';
    u.dispatchEvent(new Event('input'));
    currentFile = null;
    if (!lastProbe || h.url !== lastProbe.url) sourceVideo = null;
    var seq = ++linkSeq;
    flowSeq++;
    clearProbeError();
    setStep('progress');
    startLook();
    showWhat(h.format_id, h.title || '');
    focusCard();
    call('Probe', h.url).then(function (res) {
      if (seq !== linkSeq) return; // another link was chosen meanwhile
      lastProbe = res || {};
      applyProbe(lastProbe, h.url);
      startVariant(h.format_id || bestFormat(lastProbe));
    }, function (e) {
      if (seq !== linkSeq) return;
      showProbeError(e);
      setStep('url');
    });
  }

  // ---------- start-up ----------

  function init() {
    window.addEventListener('submit', function (ev) {
      if (!ev.target || ev.target.id !== 'dl-form') return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      if (dialogs.length) return; // nothing happens behind an open dialog
      var text = linkText();
      if (!text) return;
      setStep('loading');
      onSubmitUrl(text);
    }, true);
    window.addEventListener('click', function (ev) {
      var t = ev.target.closest && ev.target.closest('#dl-go, #done-btn');
      if (!t) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      if (t.id === 'dl-go') {
        if (!t.disabled && pickedFmt) startVariant(pickedFmt);
      } else if (currentFile) {
        call('OpenFile', currentFile.path).catch(function (e) { kvToast('Не удалось открыть: ' + errText(e)); });
      }
    }, true);
    // Keys of the downloader (dialogs and the menu take Escape first).
    document.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Escape' || dialogs.length) return;
      if (menuWrap && menuWrap.classList.contains('open')) { closeMenu(true); return; }
      var step = currentStep();
      if (step === 'formats') $('dl-fetch-2').click();
      else if (step === 'progress' && $('dl-progress').classList.contains('failed')) dismissFailed();
    });
    // Leaving the current link makes any answer still on its way stale.
    ['dl-fetch-2', 'done-again'].forEach(function (id) {
      var b = $(id);
      if (b) b.addEventListener('click', function () { linkSeq++; clearProbeError(); });
    });
    var url = $('dl-url');
    if (url) url.addEventListener('input', clearProbeError);
    $('dl-fail-retry').addEventListener('click', retryFailed);
    $('dl-fail-close').addEventListener('click', dismissFailed);
    watchOverflow($('formats-video'));
    watchOverflow($('formats-audio'));
    subscribe();
    $('done-btn').textContent = 'Открыть файл';
    whenTools(60, function (tools) {
      buildToolbar(tools);
      setupWindowChrome(tools);
      // A dialog opened before the toolbar existed leaves the window buttons usable.
      if (dialogs.length) setInert(dialogs[dialogs.length - 1].back);
    });
    buildHistoryUI();
    var again = $('done-again');
    if (again && !$('done-reveal')) {
      var reveal = el('button', 'done-reveal', 'Показать в папке');
      reveal.id = 'done-reveal';
      reveal.type = 'button';
      reveal.addEventListener('click', function () {
        if (currentFile) call('RevealInFolder', currentFile.path).catch(function () { /* ignored */ });
      });
      again.parentNode.insertBefore(reveal, again.nextSibling);
    }
    $('dl-done-sub').textContent = 'Файл сохранён в папку загрузок.';
    maybeWelcome();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
