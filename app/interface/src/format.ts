// Number, size and time texts. Counts follow en-GB grouping; sizes are decimal (1 KB is 1,000
// bytes) because that is how card and drive makers print capacities on the label.

const counts = new Intl.NumberFormat("en-GB", { maximumFractionDigits: 0 });

export function formatCount(n: number): string {
  return counts.format(n);
}

export function plural(count: number, word: string, pluralForm = `${word}s`): string {
  return `${formatCount(count)} ${count === 1 ? word : pluralForm}`;
}

export function formatSize(bytes: number): string {
  if (bytes >= 1e12) return `${(bytes / 1e12).toFixed(2)} TB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} bytes`;
}

// Drive capacities read like the label on the card: "64 GB", "1.5 TB".
export function formatCapacity(bytes: number): string {
  if (bytes >= 1e12) {
    const tb = bytes / 1e12;
    const text = bytes < 1e13 ? tb.toFixed(2).replace(/\.?0+$/, "") : String(Math.round(tb));
    return `${text} TB`;
  }
  if (bytes >= 1e9) return `${Math.round(bytes / 1e9)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

export function formatUsed(bytes: number): string {
  if (bytes >= 1e12) return `${(bytes / 1e12).toFixed(2)} TB`;
  if (bytes >= 1e11) return `${Math.round(bytes / 1e9)} GB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

const pad2 = (n: number): string => String(n).padStart(2, "0");

export function formatClock(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `0:${pad2(s)}`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}:${pad2(s % 60)}`;
  return `${Math.floor(m / 60)}:${pad2(m % 60)}:${pad2(s % 60)}`;
}

export function timeLeftText(seconds: number): string {
  if (!Number.isFinite(seconds) || !(seconds > 0)) return "Working out how long this will take.";
  if (seconds < 60) return "Less than a minute left.";
  const m = Math.round(seconds / 60);
  return m === 1 ? "About 1 minute left." : `About ${formatCount(m)} minutes left.`;
}

// A past recovery's moment, from Unix seconds, in the computer's time zone as it is now.
export function formatWhen(unixSeconds: number): string {
  return new Intl.DateTimeFormat("en-GB", {
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(new Date(unixSeconds * 1000));
}
