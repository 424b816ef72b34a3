// The system Korvel runs on, as the runtime tells it, for words that fit it:
// Windows has ffmpeg.exe beside Korvel.exe, Debian has apt.

function info() {
  const k = window.korvel;
  const s = k && k.System;
  if (s && typeof s.name === 'string') return s;
  // A runtime without the field: the browser's own system is the best guess.
  return { name: /Windows/i.test(navigator.userAgent) ? 'windows' : 'linux', distro: '' };
}

export function onWindows() {
  return info().name === 'windows';
}

// "Windows 10/11" or "Linux".
export function systemLabel() {
  return onWindows() ? 'Windows 10/11' : 'Linux';
}

// How to get FFmpeg on this system.
export function ffmpegHint() {
  if (onWindows()) return 'Положи ffmpeg.exe рядом с Korvel.exe.';
  const d = String(info().distro || '').toLowerCase();
  if (d === 'debian' || d === 'ubuntu' || d === 'linuxmint' || d === 'pop')
    return 'Установи его командой: sudo apt install ffmpeg';
  if (d === 'fedora') return 'Установи его командой: sudo dnf install ffmpeg';
  if (d === 'arch' || d === 'manjaro') return 'Установи его командой: sudo pacman -S ffmpeg';
  return 'Установи пакет ffmpeg из репозитория своей системы.';
}
