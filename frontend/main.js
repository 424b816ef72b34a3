// Start-up of the page. Modules run once the document is parsed, after the
// shell's runtime script; each part builds its own corner of the page.
import { buildHeader } from './header.js';
import { initPage } from './page.js';
import { initDownloader, subscribeDownloader } from './downloader.js';
import { initChrome } from './chrome.js';
import { initHistory } from './history.js';
import { initLibrary } from './library.js';
import { initDownloads } from './downloads.js';
import { maybeWelcome } from './welcome.js';
import { loadServiceLabels } from './services.js';
import { whenApp, watchEventStream } from './bridge.js';
import { initCollection } from './collection.js';

buildHeader();
initPage();
initDownloader();
initHistory();
initLibrary();
initChrome();
initDownloads();
loadServiceLabels();
subscribeDownloader();
initCollection();
maybeWelcome(subscribeDownloader);
whenApp(100, watchEventStream);
