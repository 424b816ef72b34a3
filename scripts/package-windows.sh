#!/usr/bin/env bash
# Makes dist/korvel-windows-x64.zip (the portable form) and the installer
# dist/korvel-setup-x64.exe (packaging/windows/korvel.nsi, Debian's NSIS) from
# the Windows build: Korvel.exe (linked statically, so it needs no DLL beside
# it), a short README in Russian and the licences of the libraries and fonts
# it carries.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/windows/build.sh >/dev/null
exe=build-windows/src/main/korvel.exe
[ -f "$exe" ] || { echo "no $exe: the Windows build does not make the program yet" >&2; exit 1; }
cache=$(bash scripts/windows/build-deps.sh --print-cache)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/Korvel
mkdir -p "$root/licenses"
cp "$exe" "$root/Korvel.exe"
x86_64-w64-mingw32-strip "$root/Korvel.exe"
cat >"$root/README.txt" <<'TEXT'
Korvel — загрузка видео и музыки с Rutube, VK Video и OK

Korvel.exe открывает Korvel в отдельном окне Microsoft Edge; когда вы
закрываете это окно, Korvel завершается (начатые загрузки можно продолжить
при следующем запуске). Если Edge нет, Korvel открывается в браузере по
умолчанию и работает, пока вы не нажмёте «Выход». Повторный запуск не
открывает второй Korvel, а показывает окно уже запущенного.
Команды (в командной строке; cmd.exe ждёт их с «start /wait»):
  Korvel.exe --browser                  открыть в браузере по умолчанию
  Korvel.exe --help                     список команд
  Korvel.exe probe ССЫЛКА               форматы видео по ссылке (JSON)
  Korvel.exe download ССЫЛКА -f ФОРМАТ  загрузка в папку «Загрузки»

Для сборки MP4 и MP3 нужен FFmpeg: положите ffmpeg.exe рядом с Korvel.exe
(или в его папку bin). Для YouTube положите рядом yt-dlp.exe.

Данные (история, профили) хранятся в %APPDATA%\Korvel. Переносная версия:
создайте рядом с Korvel.exe файл portable.txt — тогда данные будут в папке
data рядом с программой.

Лицензии встроенных библиотек и шрифтов — в папке licenses.
TEXT
sed -i 's/$/\r/' "$root/README.txt"
for f in frontend/fonts/LICENSE-*.txt; do cp "$f" "$root/licenses/font-$(basename "${f#*LICENSE-}")"; done
while IFS= read -r prefix; do
  [ -f "$prefix/COPYRIGHT" ] || continue
  name=$(basename "$prefix")
  cp "$prefix/COPYRIGHT" "$root/licenses/${name%%-[0-9]*}.txt"
done < <(sed -n 's/^  "\(.*\)"$/\1/p' "$cache/deps.cmake")
cp /usr/share/doc/libz-mingw-w64/copyright "$root/licenses/zlib.txt"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$root/licenses/nlohmann-json.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$root/licenses/mingw-w64-runtime.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$root/licenses/gcc-runtime.txt"
rm -f "$root/licenses/googletest.txt" "$root/licenses/headers.txt"

mkdir -p dist
rm -f dist/korvel-windows-x64.zip dist/korvel-setup-x64.exe
(cd "$stage" && zip -qr -X "$OLDPWD/dist/korvel-windows-x64.zip" Korvel)
version=$(sed -n 's/^project(korvel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# Paths with the script's own folder: makensis works in that folder.
makensis -V2 -DVERSION="$version" -DSTAGE="$root" -DOUTFILE="$PWD/dist/korvel-setup-x64.exe" \
  packaging/windows/korvel.nsi >&2
echo dist/korvel-windows-x64.zip
echo dist/korvel-setup-x64.exe
