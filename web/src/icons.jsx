// Line icons of the navigation and the window buttons, drawn on a 20-unit grid.
const PATHS = {
  dictation: "M10 3a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 10 3zM5.5 9.5a4.5 4.5 0 0 0 9 0M10 14v3M7 17h6",
  meetings: "M3 6h14v9H3zM7 3v3M13 3v3M6 10h8",
  microphone: "M10 3v9M6 8v2a4 4 0 0 0 8 0V8M10 14v3",
  shortcuts: "M3 6h14v8H3zM6 9h1M9 9h1M12 9h2M6 12h8",
  vocabulary: "M4 4h5a2 2 0 0 1 2 2v10a2 2 0 0 0-2-2H4zM16 4h-5M16 4v10h-5",
  appearance: "M10 3a7 7 0 1 0 0 14c1 0 1.5-.8 1-1.6-.6-1 .1-2.4 1.3-2.4H14a3 3 0 0 0 3-3 7 7 0 0 0-7-7z",
  setup: "M4 5h12v4H4zM4 11h12v4H4zM7 7h.01M7 13h.01",
  about: "M10 3a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM10 9v5M10 6.5v.01",
  report: "M4 4h12v9H8l-4 3z",
  minimize: "M5 10h10",
  maximize: "M5 5h10v10H5z",
  restore: "M7 4h9v9M4 7h9v9H4z",
  close: "M5 5l10 10M15 5L5 15",
};

export function Icon({ name }) {
  return (
    <svg class={`icon icon-${name}`} viewBox="0 0 20 20" width="20" height="20" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
