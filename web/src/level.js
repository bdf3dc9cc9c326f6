// The audio-level display every meter shares: a linear level shown on a decibel scale from -60 dB
// (empty) to -12 dB (full), eased towards each new reading so the meter neither flickers nor lags.

export const RISE_MS = 45;
export const FALL_MS = 180;
export const SNAP_BELOW = 0.005;

// The share of the meter a linear level fills, 0 to 1.
export function displayLevel(level) {
  if (typeof level !== "number" || !Number.isFinite(level) || level <= 0) return 0;
  const shown = (20 * Math.log10(Math.min(level, 1)) + 60) / 48;
  return Math.min(1, Math.max(0, shown));
}

// What the meter shows `elapsedMs` after it started moving from `shown` towards `target`. Under
// reduced motion it jumps.
export function easeLevel(shown, target, elapsedMs, reducedMotion = false) {
  if (reducedMotion) return target;
  const tau = target > shown ? RISE_MS : FALL_MS;
  const t = Math.max(0, elapsedMs);
  const next = shown + (target - shown) * (1 - Math.exp(-t / tau));
  if (target === 0 && next < SNAP_BELOW) return 0;
  return next;
}
