// What is wrong with a link the backend could not read, in the user's words:
// not a link at all, a site Korvel does not read, or a page of a service that
// is not a video. The backend's own text stays under "Подробнее".
import { platformLabel } from './format.js';

// The services' host names; the backend's list (Services) replaces them.
let HOSTS = {
  rutube: ['rutube.ru'],
  vk_video: ['vk.com', 'vk.ru', 'vkvideo.ru'],
  ok: ['ok.ru', 'odnoklassniki.ru'],
  youtube: ['youtube.com', 'youtu.be']
};

export function setServiceHosts(list) {
  if (!Array.isArray(list)) return;
  const next = {};
  list.forEach((s) => {
    if (s && typeof s.id === 'string' && Array.isArray(s.hosts) && s.hosts.length) next[s.id] = s.hosts.map(String);
  });
  if (Object.keys(next).length) HOSTS = next;
}

// "Rutube, VK Видео, OK и YouTube": the services Korvel reads.
export function readableServices() {
  const names = [];
  Object.keys(HOSTS).forEach((id) => {
    const n = platformLabel(id);
    if (n !== 'Источник' && names.indexOf(n) < 0) names.push(n);
  });
  return names.length > 1 ? names.slice(0, -1).join(', ') + ' и ' + names[names.length - 1] : names.join('');
}

// The host of a typed link, or '' when the text is not a link at all.
export function linkHost(text) {
  const t = String(text || '')
    .trim()
    .replace(/^[«"'<([]+|[»"'>)\].,;]+$/g, '');
  if (!t || /\s/.test(t)) return '';
  const m = /^(?:[a-z][a-z0-9+.-]*:\/\/)?([^/?#@\s]+@)?([^/?#:\s]+)(?::\d+)?(?:[/?#].*)?$/i.exec(t);
  if (!m) return '';
  const host = m[2].toLowerCase().replace(/\.$/, '');
  if (!/^[\p{L}\p{N}-]+(\.[\p{L}\p{N}-]+)+$/u.test(host)) return '';
  return host;
}

function serviceOf(host) {
  for (const id of Object.keys(HOSTS)) {
    if (HOSTS[id].some((d) => host === d || host.endsWith('.' + d))) return id;
  }
  return '';
}

// A sentence for a link the backend refused without a reason of its own
// (an unknown kind), or '' when the link itself looks fine.
export function linkProblem(text, kind) {
  const host = linkHost(text);
  if (!host) return 'Это не похоже на ссылку. Вставь адрес страницы с видео — например, https://rutube.ru/video/…';
  const service = serviceOf(host);
  if (!service) return 'Korvel не читает сайт ' + host + '. Можно скачивать с ' + readableServices() + '.';
  if (kind === 'unsupported') {
    return (
      'Это страница ' +
      platformLabel(service) +
      ', но не видео. Открой само видео и скопируй ссылку из адресной строки.'
    );
  }
  return '';
}
