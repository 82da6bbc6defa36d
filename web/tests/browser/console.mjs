// Drives the console in Debian's Chromium against a running norvane. Started by the C++ test
// tests/web/console_browser_test.cpp, which provides the server, the database and the
// simulator. Usage: node console.mjs <base url> <user> <password> <screenshot dir>
//   <controller url> <simulator control url of that controller>
// Exits 0 when every check held; screenshots of the main screens are left in the directory.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { runInBrowser } from "./harness.mjs";

const [base, user, password, shots, controllerUrl, simControl] = process.argv.slice(2);
if (!base || !user || !password || !shots || !controllerUrl || !simControl) {
  console.error("usage: node console.mjs <base url> <user> <password> <screenshot dir> <controller url> <simulator control url>");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

/** What the server stored, read as the administrator. */
async function rest(path) {
  const login = await fetch(`${base}/v1/login`, { method: "POST", body: JSON.stringify({ username: user, password }) });
  const { token } = await login.json();
  const answer = await fetch(`${base}${path}`, { headers: { Authorization: `Bearer ${token}` } });
  assert.ok(answer.ok, `GET ${path}: ${answer.status}`);
  return answer.json();
}

async function deviceId(name) {
  const find = (list) => {
    for (const d of list ?? []) {
      if (d.description === name) return d.id;
      const sub = find(d.subdevices);
      if (sub) return sub;
    }
    return null;
  };
  const id = find(await rest("/v1/devices/"));
  assert.ok(id, `the device ${name} exists`);
  return id;
}

/** Picks the option whose text ends with `text` (device options name their whole line). */
async function pickEndingWith(select, text) {
  const value = await select.evaluate((el, wanted) => [...el.options].find((o) => o.text.endsWith(wanted))?.value ?? "", text);
  assert.ok(value, `an option ending with ${text}`);
  return select.selectOption(value);
}

await runInBrowser(shots, async (page, { step, expected }) => {
  // The browser's own note of a refused request; the steps provoke 401s on purpose (a wrong
  // password, a session the server dropped) and check what the console shows for them.
  expected.push(/Failed to load resource: .* 401/);

  await step("the log-in screen is served under /main with a same-origin content policy", async () => {
    const answer = await page.goto(`${base}/main`);
    const headers = answer?.headers() ?? {};
    assert.match(headers["content-security-policy"] ?? "", /default-src 'self'/);
    assert.match(headers["content-security-policy"] ?? "", /frame-ancestors 'none'/);
    assert.equal(headers["x-content-type-options"], "nosniff");
    await page.waitForSelector("input[name=username]");
    await page.screenshot({ path: join(shots, "login.png") });
  });

  await step("a wrong password is refused with a message", async () => {
    await page.fill("input[name=username]", user);
    await page.fill("input[name=password]", `${password}-wrong`);
    await page.click("button[type=submit]");
    await page.waitForSelector("text=Wrong user name or password.");
  });

  await step("log-in with the keyboard alone shows the user and the group in the header", async () => {
    await page.fill("input[name=username]", "");
    await page.fill("input[name=password]", "");
    await page.focus("input[name=username]");
    await page.keyboard.type(user);
    await page.keyboard.press("Tab");
    await page.keyboard.type(password);
    await page.keyboard.press("Enter");
    const header = page.locator("[data-testid=user]");
    await header.waitFor();
    assert.match(await header.innerText(), new RegExp(user));
    assert.match(await header.innerText(), /admin/);
    await page.waitForSelector("[data-testid=open-count]");
    await page.screenshot({ path: join(shots, "alarms.png") });
  });

  await step("the journal, devices and footer screens render", async () => {
    await page.click("nav >> text=Journal");
    await page.locator("#journal-title + span").filter({ hasText: /\d+ events?/ }).waitFor();
    await page.screenshot({ path: join(shots, "journal.png") });
    await page.click("nav >> text=Devices");
    await page.waitForFunction(() => !document.querySelector(".tree")?.textContent?.includes("Loading"));
    await page.screenshot({ path: join(shots, "devices.png") });
    const footer = await page.locator("footer").innerText();
    assert.match(footer, /postgresql: ok/);
  });

  await step("an administrator adds a controller; its tree is read and shown", async () => {
    await page.click("nav >> text=Devices");
    await page.click("text=Add device");
    const form = page.locator("form[aria-labelledby=device-form-title]");
    await form.getByLabel(/^Kind/).selectOption("q5");
    await form.getByLabel("Name", { exact: true }).fill("Main building");
    await form.getByLabel("Controller address (URL)", { exact: true }).fill(controllerUrl);
    await form.getByLabel("Controller user name", { exact: true }).fill("admin");
    await form.getByLabel("Controller password", { exact: true }).fill("admin");
    await form.getByLabel(/Connection timeout/).fill("2");
    await form.locator("button[type=submit]").click();
    await page.locator("#device-title", { hasText: "Main building" }).waitFor();
    // Search opens the branches that hold a match.
    await page.fill("input[aria-label='Search devices']", "door");
    await page.locator(".tree a", { hasText: "Door" }).click();
    await page.locator("#device-title", { hasText: "Door" }).waitFor();
    await page.fill("input[aria-label='Search devices']", "");
    await page.screenshot({ path: join(shots, "devices.png") });
  });

  await step("a relay action on the siren reaches the controller", async () => {
    await page.fill("input[aria-label='Search devices']", "siren");
    await page.locator(".tree a", { hasText: "Siren" }).click();
    await page.locator("#device-title", { hasText: "Siren" }).waitFor();
    const before = (await (await fetch(simControl)).json()).commands?.length ?? 0;
    await page.locator(".details .button-row button", { hasText: /реле|relay/i }).first().click();
    await page.locator("[data-testid=device-outcome]", { hasText: "done" }).waitFor();
    const after = (await (await fetch(simControl)).json()).commands?.length ?? 0;
    assert.equal(after, before + 1, "the controller received the command");
    await page.screenshot({ path: join(shots, "device-action.png") });
  });

  await step("an administrator groups the door into a segment and writes a rule with the pickers", async () => {
    const [door, siren] = [await deviceId("Door"), await deviceId("Siren")];
    await page.click("nav >> text=Segments");
    await page.click("text=Add segment");
    const segmentForm = page.locator("form[aria-labelledby=segment-form-title]");
    await segmentForm.getByLabel("Name", { exact: true }).fill("Entrance");
    await pickEndingWith(segmentForm.getByLabel("Member devices"), "› Door");
    await segmentForm.locator("button[type=submit]").click();
    await page.locator("table[aria-label=Segments] >> text=Entrance").waitFor();
    const entrance = ((await rest("/v1/segments/all")) ?? []).find((x) => x.name === "Entrance");
    assert.deepEqual(entrance?.devices_ids, [door]);

    await page.click("nav >> text=Rules");
    await page.click("text=Add rule");
    const ruleForm = page.locator("form[aria-labelledby=rule-form-title]");
    await ruleForm.getByLabel("Name", { exact: true }).fill("Siren on entrance alarm");
    await ruleForm.locator("button", { hasText: "+ condition" }).click();
    await ruleForm.getByLabel("Object kind").selectOption("segment");
    await ruleForm.getByLabel("Object", { exact: true }).selectOption({ label: "Entrance" });
    await ruleForm.getByLabel("State").selectOption("alarm");
    await ruleForm.locator("button", { hasText: "+ action" }).click();
    await pickEndingWith(ruleForm.getByLabel("Device", { exact: true }), "› Siren");
    const command = ruleForm.getByLabel("Command");
    await command.selectOption({ index: 1 });
    const action = await command.inputValue();
    await ruleForm.locator("button[type=submit]").click();
    await page.locator("table[aria-label=Rules] >> text=Siren on entrance alarm").waitFor();
    const rule = ((await rest("/v1/commands")) ?? []).find((r) => r.name === "Siren on entrance alarm");
    assert.deepEqual(rule?.expressions, [[[{ object_type: "segment", object_id: entrance.id, condition_state: "alarm" }]]]);
    assert.deepEqual(rule?.actions, [{ device_id: siren, action }]);
    await page.screenshot({ path: join(shots, "rules.png") });
  });

  await step("the main screens fit a tablet", async () => {
    await page.setViewportSize({ width: 768, height: 1024 });
    for (const [screen, file] of [["Alarms", "tablet-alarms.png"], ["Devices", "tablet-devices.png"], ["Journal", "tablet-journal.png"]]) {
      await page.click(`nav >> text=${screen}`);
      await page.locator("nav a[aria-current=page]", { hasText: screen }).waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${screen} scrolls sideways by ${overflow}px at 768 px`);
      const lines = await page.evaluate(() => {
        const shown = [...document.querySelectorAll("header.header > *")].map((e) => e.getBoundingClientRect()).filter((r) => r.height > 0);
        const middles = shown.map((r) => r.top + r.height / 2);
        return Math.max(...middles) - Math.min(...middles) < 8 ? 1 : 2;
      });
      assert.equal(lines, 1, `the header wraps at 768 px on ${screen}`);
      await page.screenshot({ path: join(shots, file) });
    }
    await page.setViewportSize({ width: 1366, height: 768 });
  });

  await step("an administrator creates an operator", async () => {
    await page.click("nav >> text=Users");
    await page.click("text=Add user");
    const form = page.locator("form[aria-labelledby=user-form-title]");
    await form.getByLabel("User name", { exact: true }).fill("night-operator");
    await form.getByLabel("First name", { exact: true }).fill("Nina");
    await form.getByLabel("Password", { exact: true }).fill("night-shift-password");
    await form.getByLabel(/^Group/).selectOption("operator");
    await pickEndingWith(form.getByLabel(/^Allowed devices/), "› Door");
    await form.getByLabel("Allowed segments").selectOption({ label: "Entrance" });
    await form.locator("button[type=submit]").click();
    await page.waitForSelector("table[aria-label=Users] >> text=night-operator");
    const stored = ((await rest("/v1/users")) ?? []).find((u) => u.username === "night-operator");
    const entrance = ((await rest("/v1/segments/all")) ?? []).find((x) => x.name === "Entrance");
    assert.deepEqual(stored?.access, { group: "operator", allowed_device_ids: [await deviceId("Door")], allowed_segment_ids: [entrance.id] });
    await page.screenshot({ path: join(shots, "users.png") });
  });

  await step("a reload keeps the session; log-out drops it", async () => {
    await page.reload();
    await page.locator("[data-testid=user]").waitFor();
    await page.click("text=Log out");
    await page.waitForSelector("text=You have logged out.");
    await page.reload();
    await page.waitForSelector("input[name=username]");
  });

  await step("the operator logs in and sees no administration", async () => {
    await page.fill("input[name=username]", "night-operator");
    await page.fill("input[name=password]", "night-shift-password");
    await page.click("button[type=submit]");
    const header = page.locator("[data-testid=user]");
    await header.waitFor();
    assert.match(await header.innerText(), /Nina/);
    assert.match(await header.innerText(), /operator/);
    assert.equal(await page.locator("nav >> text=Users").count(), 0);
    assert.equal(await page.locator("nav >> text=Rules").count(), 0);
  });

  await step("a session the server no longer accepts ends in the log-in screen with a message", async () => {
    await page.evaluate(() => {
      const kept = JSON.parse(sessionStorage.getItem("norvane.session") ?? "{}");
      kept.token = `${kept.token}x`;
      sessionStorage.setItem("norvane.session", JSON.stringify(kept));
    });
    await page.reload();
    await page.waitForSelector("text=Your session has ended. Please log in again.");
    await page.screenshot({ path: join(shots, "session-ended.png") });
  });
});
