#include "app/error_kind.h"

#include <gtest/gtest.h>

namespace korvel::app {
namespace {

TEST(ErrorKind, ClassifiesTheTextsTheBackendProduces) {
  struct Case {
    const char* message;
    const char* kind;
  } cases[] = {
      {"download failed: rutube: play options: GET https://rutube.ru/api/play/options/x/: Could not resolve host: "
       "rutube.ru",
       "dns"},
      {"yt-dlp download failed: exit status 1: ERROR: <urlopen error [Errno -3] Temporary failure in name "
       "resolution>",
       "dns"},
      {"GET https://ok.ru/video/1: SSL peer certificate or SSH remote key was not OK", "tls"},
      {"GET https://vk.com/x: OpenSSL SSL_read: Connection reset by peer, errno 104", "network"},
      {"GET https://vk.com/x: Failed to connect to vk.com port 443 after 3 ms: Connection refused", "network"},
      // A failing proxy is named as such, not as the service's network.
      {"прокси не пропускает запросы: GET https://vk.com/x: Failed to connect to 127.0.0.1 port 9: Connection refused",
       "proxy"},
      {"прокси не пропускает запросы: yt-dlp probe: exit status 1: ERROR: Unable to connect to proxy", "proxy"},
      {"segment 12: GET https://cdn/x.ts: Timeout was reached", "timeout"},
      {"probe: context deadline exceeded", "timeout"},
      {"rutube: play options: GET https://rutube.ru/api/play/options/x/ -> 404", "http"},
      {"range GET -> 403", "http"},
      {"yt-dlp probe failed: exit status 1: ERROR: HTTP Error 429: Too Many Requests", "http"},
      {"видео приватное или требует входа", "private"},
      {"ok: player options not found (private or login required)", "private"},
      {"видео недоступно: заблокировано RuTube (правообладатель/регион)", "region"},
      {"видео недоступно или удалено", "removed"},
      {"rutube: Видео удалено или недоступно", "removed"},
      {"rutube: Видео недоступно в вашем регионе", "region"},
      {"vk_video: Видео приватное", "private"},
      {"rutube: no HLS master in play options (geo-block / removed?)", "removed"},
      {"для YouTube нужен yt-dlp", "ytdlp"},
      {"finish: exec: \"ffmpeg\": executable file not found in $PATH", "ffmpeg"},
      {"write /home/u/Korvel Downloads/a.mp4.part: No space left on device", "disk_full"},
      {"mkdir /media/cd/Korvel: Permission denied", "permission"},
      {"rename /mnt/ro/a.mp4: Read-only file system", "permission"},
      // Words inside a link say nothing about the failure.
      {"GET https://cdn.example/private/removed-clip.m3u8 -> 502", "http"},
      {"unsupported url / platform: привет, это не ссылка", "unsupported"},
      {"bad url: missing host", "unsupported"},
      {"не удалось распознать ссылку — проверь, что это ссылка на видео Rutube, VK или OK", "unsupported"},
      // Folder failures are worded for the page already, whatever the path says.
      {"не удалось создать папку «/proc/1/новая»: такого пути нет", "folder"},
      {"«/home/u/Удалённые/private.mp4» — это файл, а не папка; выбери папку", "folder"},
      {"в папку «/srv/removed» нельзя записывать: нет прав", "folder"},
      {"движок не вернул готовый файл", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorKindOf(c.message), c.kind) << c.message;
}

}  // namespace
}  // namespace korvel::app
