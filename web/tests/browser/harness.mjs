// What the browser scripts share: Debian's Chromium in a throw-away profile, a page that collects
// every uncaught error and console error, and named steps.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

/** Runs `body(page, tools)` in a fresh browser; exits 0 when it and the error check held. A
 *  failure leaves failure.png in `shots`. */
export async function runInBrowser(shots, body) {
  const profile = mkdtempSync(join(tmpdir(), "norvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1366, height: 768 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const problems = [];
  // Patterns of console errors a step provokes on purpose and checks the outcome of.
  const expected = [];
  let failed = false;
  let page = null;
  try {
    page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (e) => problems.push(`uncaught: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (expected.some((re) => re.test(m.text()))) return;
      problems.push(`console: ${m.text()}`);
    });
    page.setDefaultTimeout(15000);
    const step = async (name, fn) => {
      process.stdout.write(`- ${name}\n`);
      await fn();
    };
    /** Lets console errors matching `re` pass while `fn` runs. */
    const tolerating = async (re, fn) => {
      expected.push(re);
      try {
        await fn();
      } finally {
        expected.splice(expected.indexOf(re), 1);
      }
    };
    await body(page, { step, tolerating, expected, context });
    if (problems.length) throw new Error(`the page reported errors:\n${problems.join("\n")}`);
    console.log("all checks held");
  } catch (e) {
    failed = true;
    await page?.screenshot({ path: join(shots, "failure.png") }).catch(() => undefined);
    console.error(e instanceof Error ? e.stack ?? e.message : e);
    if (problems.length) console.error(problems.join("\n"));
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
