import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

import { describe, expect, it } from "vitest";

// Every text a person reads on this platform names this platform's things. The core's texts are its
// C++ string literals; the pages' texts are their code, JSX text included, without comments.
// Identifiers, ids and record values are lower case ("macos", "qwen3-asr-1.7b-q8-metal") or run into
// a longer name (AppleMetal, onMetal), so the words below do not meet them.
const repository = fileURLToPath(new URL("../../../", import.meta.url));

// [the Mac's thing, how a text would name it]
const MAC_WORDS = [
  ["the Mac", /\bMacs?\b/],
  ["macOS", /\bmacOS\b/],
  ["Apple", /\bApple\b/],
  ["Metal", /\bMetal\b/],
  ["the menu bar", /\bmenu bar\b/i],
  ["Finder", /\bFinder\b/],
  ["System Settings", /\bSystem Settings\b/i],
  ["the keychain", /keychain/i],
  ["the pasteboard", /pasteboard/i],
  ["the Command key", /\bCommand\+/],
];

// Texts that keep a Mac word, each with the reason. A text is allowed when it contains the part.
const ALLOWED = [
  ["-//Apple//DTD PLIST 1.0//EN", "the document type of the launch agent's property list, a file format value"],
  ["openrouter-key.keychain.json", "the pointer file's name in the data folder, which stored data relies on"],
  ["FFmpeg macOS ARM64 (Hollowmere Studio)", "the published name of the macOS media package in the licence record"],
  ["official BF16 on Mac: 30", "a published measurement, naming the machine it ran on"],
  ["No physical 8 GB Mac measurement", "a published measurement note, naming the machines it did not run on"],
  ["b10964 mac-arm64 Metal, context 2048", "a published measurement, naming the build it ran on"],
  ["not guarantees for other Macs", "a published measurement note, naming the machine it ran on"],
  ["does not measure Small.en, CUDA or Metal", "a published measurement note, naming what it did not measure"],
  ['"Apple Silicon"', "the hardware line's name for a record that reports Apple Silicon, which no probe here does"],
  ['"Metal"', "the prefix of a Metal device in llama.cpp's device listing, a value the listing prints"],
];

function sourceFiles(folder, suffixes) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && suffixes.some((suffix) => entry.name.endsWith(suffix)))
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name));
}

// Splits a source file into its string literals and the code around them, dropping comments.
// Each piece carries the line it starts on. In C++ a quote after a digit is a digit separator.
function pieces(text, { cpp }) {
  const found = [];
  let line = 1;
  let code = "";
  let codeLine = 1;
  const flushCode = () => {
    if (code !== "") found.push({ kind: "code", text: code, line: codeLine });
    code = "";
  };
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    const next = text[i + 1];
    if (c === "/" && next === "/") {
      while (i < text.length && text[i] !== "\n") i += 1;
      continue;
    }
    if (c === "/" && next === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      line += (text.slice(i, stop).match(/\n/g) ?? []).length;
      i = stop;
      continue;
    }
    const raw = cpp && c === "R" && next === '"' && !/\w/.test(text[i - 1] ?? "");
    const quote = c === '"' || c === "`" || (c === "'" && !(cpp && /\w/.test(text[i - 1] ?? "")));
    if (raw || quote) {
      flushCode();
      const start = line;
      let end;
      if (raw) {
        const open = text.indexOf("(", i);
        const close = `)${text.slice(i + 2, open)}"`;
        end = text.indexOf(close, open);
        end = end < 0 ? text.length : end + close.length;
      } else {
        end = i + 1;
        while (end < text.length && text[end] !== c && !(c !== "`" && text[end] === "\n")) end += text[end] === "\\" ? 2 : 1;
        end += 1;
      }
      const literal = text.slice(i, end);
      found.push({ kind: "literal", text: literal, line: start });
      line += (literal.match(/\n/g) ?? []).length;
      i = end;
      codeLine = line;
      continue;
    }
    if (code === "") codeLine = line;
    code += c;
    if (c === "\n") line += 1;
    i += 1;
  }
  flushCode();
  return found;
}

function macWordsIn(folder, suffixes, { cpp }) {
  const hits = [];
  for (const file of sourceFiles(join(repository, folder), suffixes)) {
    let before = "";
    for (const piece of pieces(readFileSync(file, "utf8"), { cpp })) {
      const included = /#\s*include\s*$/.test(before);
      before = piece.text;
      // A C++ file's texts are its literals; an included header's name is a file name.
      if (cpp && (piece.kind !== "literal" || included)) continue;
      if (ALLOWED.some(([part]) => piece.text.includes(part.replaceAll('"', "")) && (part[0] !== '"' || piece.text === part))) continue;
      for (const [word, pattern] of MAC_WORDS) {
        if (pattern.test(piece.text)) hits.push(`${relative(repository, file)}:${piece.line}: ${word} in ${piece.text.trim().slice(0, 120)}`);
      }
    }
  }
  return hits;
}

describe("this platform's words", () => {
  it.each([
    ["the core's texts", "src", [".cpp", ".h"], { cpp: true }],
    ["the pages' texts", "web/src", [".js", ".jsx"], { cpp: false }],
  ])(
    "%s name no Mac thing",
    (_name, folder, suffixes, options) => {
      expect(macWordsIn(folder, suffixes, options)).toEqual([]);
    },
    // Each case reads a thousand files: on a busy machine that takes far longer than the default 5 s.
    120_000,
  );

  it("finds a Mac word in a text and not in a comment or a name", () => {
    const sample = 'int onMetal = 1;  // the Metal path\nconst char* text = "Choose a Metal model.";\n';
    const found = pieces(sample, { cpp: true }).filter((piece) => piece.kind === "literal");
    expect(found).toEqual([{ kind: "literal", text: '"Choose a Metal model."', line: 2 }]);
    expect(MAC_WORDS.some(([, pattern]) => pattern.test(pieces(sample, { cpp: true })[0].text))).toBe(false);
  });
});
