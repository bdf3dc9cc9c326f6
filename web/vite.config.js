// Builds the front end into the folder the C++ build embeds (MURMLET_WEB_OUT, else dist/), and
// runs its tests: "unit" (plain modules under node) and "browser" (pages in headless Chromium).
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const root = dirname(fileURLToPath(import.meta.url));

// The npm packages whose code or files end up in the build.
const BUNDLED_PACKAGES = ["preact", "valibot", "@fontsource-variable/source-serif-4"];

function licenceFiles(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => /^(licen[cs]e|copying|notice)/i.test(name))
    .map((name) => join(folder, name))
    .filter((path) => statSync(path).isFile());
}

// One Markdown text: the licences of every bundled npm package, of the native runtimes the
// application carries (collected by scripts/install-deps into MURMLET_THIRD_PARTY_LICENCES) and
// of the text face.
function thirdPartyNotices() {
  const sections = ["# Third-party notices", "", "Murmlet contains the following software and fonts.", ""];
  for (const name of BUNDLED_PACKAGES) {
    const folder = join(root, "node_modules", name);
    const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
    const files = licenceFiles(folder);
    if (files.length === 0) throw new Error(`The npm package ${name} has no licence file.`);
    sections.push(`## ${name} ${manifest.version}`, "", `License: ${manifest.license}`, "");
    for (const file of files) sections.push("```text", readFileSync(file, "utf8").trimEnd(), "```", "");
  }
  const nativeRoot = process.env.MURMLET_THIRD_PARTY_LICENCES;
  if (!nativeRoot || !existsSync(nativeRoot)) {
    throw new Error("MURMLET_THIRD_PARTY_LICENCES must name the native runtimes' licence folder (scripts/install-deps).");
  }
  for (const name of readdirSync(nativeRoot).sort()) {
    const folder = join(nativeRoot, name);
    if (!statSync(folder).isDirectory()) continue;
    sections.push(`## ${name}`, "");
    for (const file of readdirSync(folder).sort()) {
      sections.push("```text", readFileSync(join(folder, file), "utf8").trimEnd(), "```", "");
    }
  }
  return sections.join("\n");
}

function noticesPlugin() {
  const id = "virtual:third-party-notices";
  return {
    name: "murmlet-third-party-notices",
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load: (loaded) => (loaded === `\0${id}` ? `export default ${JSON.stringify(thirdPartyNotices())};` : null),
  };
}

// What the maker of a build supplies (README, "Maker settings"): the Terms of Use, a Markdown file
// named by MURMLET_TERMS_OF_USE, and the legal pages on the site MURMLET_WEBSITE_ORIGIN, whose
// addresses the page sends exactly as the core's allow-list holds them.
function makerTextsPlugin() {
  const id = "virtual:maker-texts";
  const required = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} must be set for the front end's build (CMake passes it).`);
    return value;
  };
  return {
    name: "murmlet-maker-texts",
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load(loaded) {
      if (loaded !== `\0${id}`) return null;
      const termsPath = required("MURMLET_TERMS_OF_USE");
      this.addWatchFile(termsPath);
      const origin = required("MURMLET_WEBSITE_ORIGIN");
      const texts = {
        termsOfUse: readFileSync(termsPath, "utf8"),
        legalLinks: { privacy: `${origin}/privacy`, trademarks: `${origin}/trademarks` },
      };
      return Object.entries(texts)
        .map(([name, value]) => `export const ${name} = ${JSON.stringify(value)};`)
        .join("\n");
    },
  };
}

// Fails the build when the page would need anything the application's policy refuses (an inline
// script) or that it does not serve, and prints the main script's and style sheet's sizes.
function buildChecks() {
  let outDir;
  return {
    name: "murmlet-build-checks",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      const html = readFileSync(join(outDir, "index.html"), "utf8");
      const inline = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)].filter(
        ([, attributes, body]) => !/\bsrc=/.test(attributes) || body.trim() !== "",
      );
      if (inline.length > 0) throw new Error("index.html has an inline script, which the content security policy refuses.");
      if (/modulepreload/i.test(html)) throw new Error("index.html asks for module preloading, which the build must not add.");
      const assets = readdirSync(join(outDir, "assets"));
      const scripts = assets.filter((name) => name.endsWith(".js"));
      const main = scripts.find((name) => /^index-[\w-]{8}\.js$/.test(name));
      const notices = scripts.find((name) => /^THIRD_PARTY_NOTICES-[\w-]{8}\.js$/.test(name));
      const sheets = assets.filter((name) => name.endsWith(".css"));
      const fonts = assets.filter((name) => name.endsWith(".woff2"));
      if (fonts.length !== 1) throw new Error(`The build must write one font file, not: ${fonts.join(", ")}`);
      if (!main || !notices || scripts.length !== 2) {
        throw new Error(`The build must write the main script and the notices module only, not: ${scripts.join(", ")}`);
      }
      if (sheets.length !== 1) throw new Error(`The build must write one style sheet, not: ${sheets.join(", ")}`);
      const mainText = readFileSync(join(outDir, "assets", main), "utf8");
      if (/link\[rel=\\?["']?modulepreload/.test(mainText) || /MutationObserver[\s\S]{0,400}modulepreload/.test(mainText)) {
        throw new Error("The main script carries the module-preload polyfill.");
      }
      for (const name of [main, sheets[0]]) {
        const bytes = statSync(join(outDir, "assets", name)).size;
        console.log(`${relative(root, join(outDir, "assets", name))}: ${bytes} bytes`);
      }
    },
  };
}

export default defineConfig({
  root,
  base: "/",
  plugins: [noticesPlugin(), makerTextsPlugin(), buildChecks()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: process.env.MURMLET_WEB_OUT ? resolve(process.env.MURMLET_WEB_OUT) : resolve(root, "dist"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The one style sheet is named after the entry, like the main script.
        assetFileNames: (asset) =>
          (asset.names ?? [asset.name]).some((name) => name?.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", environment: "node", include: ["tests/unit/**/*.test.js"] },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.js"],
          testTimeout: 60000,
          hookTimeout: 120000,
          // The pages that run against the real command layer wait on our own programs, which
          // answer several times slower in a sanitized build than vitest's one-second default.
          expect: { poll: { timeout: 10000 } },
          fileParallelism: false,
        },
      },
    ],
  },
});
