// The system the app runs on, for the words and example paths the page shows.
import { t } from './i18n.js';

export const host = { os: 'windows' };

export function setOS(os) {
  host.os = os === 'darwin' || os === 'linux' ? os : 'windows';
  if (globalThis.document && document.body) document.body.dataset.os = host.os;
}

export function unix() {
  return host.os !== 'windows';
}

export function pcWord() {
  return host.os === 'darwin' ? 'Mac' : host.os === 'linux' ? 'computer' : 'PC';
}

// The text with every whole word "PC" saying this machine's word instead.
export function PC(text) {
  if (host.os === 'windows') return text;
  return String(text).replace(/\bPC\b/g, pcWord());
}

const EXAMPLES = {
  darwin: { baitFile: '/Users/you/Desktop/bank logins.txt', program: '/Applications/Backup.app/Contents/MacOS/Backup' },
  linux: { baitFile: '/home/you/Desktop/bank logins.txt', program: '/opt/backup/bin/backup' },
  windows: { baitFile: 'C:\\Users\\you\\Desktop\\bank logins.txt', program: 'C:\\Program Files\\Backup\\backup.exe' },
};

export const ex = {
  get baitFile() {
    return EXAMPLES[host.os].baitFile;
  },
  get program() {
    return EXAMPLES[host.os].program;
  },
  get programHint() {
    return t('ex.programHint');
  },
  get recent() {
    return t('ex.recent');
  },
  get watching() {
    return t('ex.watching');
  },
};
