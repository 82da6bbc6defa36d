// Bundles the console into dist/: index.html, app.js, app.css and the icon, nothing fetched
// from elsewhere at run time. `--unit-tests` bundles tests/unit instead, for node's test runner.
import * as esbuild from "esbuild";
import { copyFileSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const unitTests = process.argv.includes("--unit-tests");

if (unitTests) {
  const out = join(root, "dist-tests");
  rmSync(out, { recursive: true, force: true });
  const entries = readdirSync(join(root, "tests", "unit"))
    .filter((f) => f.endsWith(".test.ts"))
    .map((f) => join(root, "tests", "unit", f));
  await esbuild.build({
    entryPoints: entries,
    outdir: out,
    bundle: true,
    platform: "node",
    format: "esm",
    outExtension: { ".js": ".mjs" },
    target: "node18",
    packages: "external",
    logLevel: "warning",
  });
} else {
  const out = join(root, "dist");
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  await esbuild.build({
    entryPoints: { app: join(root, "src", "main.tsx") },
    outdir: out,
    bundle: true,
    format: "esm",
    minify: true,
    sourcemap: "linked",
    target: ["chrome109", "firefox115", "safari16"],
    jsx: "automatic",
    jsxImportSource: "preact",
    legalComments: "linked",
    logLevel: "warning",
  });
  for (const file of ["index.html", "favicon.svg"]) copyFileSync(join(root, "src", file), join(out, file));
  console.log(`console built in ${out}`);
}
