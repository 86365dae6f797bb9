// The backup pane's formatting rules, kept apart from the DOM so node can check them.
import { translate as t } from './i18n.js';

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}

const two = (n) => String(n).padStart(2, '0');

// A file time as local "YYYY-MM-DD HH:MM".
export function formatFileTime(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Other times in the system's own local form; a value that is not a time is shown as it came.
export function formatLocalTime(value) {
  const d = new Date(typeof value === 'number' ? value : String(value));
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleString();
}

// The last component of a path, after the last "/" or "\".
export function fileNameOf(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

export function everyText(minutes) {
  const m = Number(minutes);
  if (m > 0 && m % 1440 === 0) return t('backup.everyDays', { n: m / 1440 });
  if (m > 0 && m % 60 === 0) return t('backup.everyHours', { n: m / 60 });
  return t('backup.everyMinutes', { n: m });
}

// The lines of a manual run's report: [{text, kind}] with kind "ok", "err", "warn" or "".
export function reportLines(report) {
  const made = Array.isArray(report.made) ? report.made : [];
  const failed = Array.isArray(report.failed) ? report.failed : [];
  const lines = [];
  if (made.length) lines.push({ text: t('backup.reportMade', { n: made.length }), kind: 'ok' });
  else lines.push({ text: t('backup.reportNone'), kind: 'err' });
  for (const m of made) lines.push({ text: `${fileNameOf(m.path)} · ${formatSize(m.bytes)}`, kind: '' });
  if (failed.length) {
    lines.push({ text: t('backup.reportFailed', { n: failed.length }), kind: 'err' });
    for (const f of failed) {
      lines.push({ text: `${f.space_id} —— ${f.message}`, kind: 'err' });
      if (f.leftover_kind === 'unverified') lines.push({ text: t('backup.leftoverUnverified'), kind: 'warn' });
      if (f.leftover_kind === 'invalid') lines.push({ text: t('backup.leftoverInvalid'), kind: 'err' });
    }
  }
  if (report.fatal) lines.push({ text: `${t('backup.reportFatal')}${report.fatal}`, kind: 'err' });
  if (report.skipped > 0) lines.push({ text: t('backup.reportSkipped', { n: report.skipped }), kind: 'warn' });
  return lines;
}
