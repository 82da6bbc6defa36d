// The alarm panel live: alarms flipped at the controller simulator reach the console over the
// event stream, are acknowledged and reset, colour the plan, stay within an operator's allowed
// devices, and survive a server restart. Started by tests/web/console_browser_test.cpp.
// Usage: node live.mjs <base url> <admin password> <screenshot dir> <controller url>
//   <simulator control url of that controller> <handshake dir>
// The server restart is the C++ test's: this script writes <handshake dir>/restart and waits for
// <handshake dir>/restarted.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runInBrowser } from "./harness.mjs";

const [base, password, shots, controllerUrl, simControl, handshake] = process.argv.slice(2);
if (!base || !password || !shots || !controllerUrl || !simControl || !handshake) {
  console.error("usage: node live.mjs <base url> <admin password> <screenshot dir> <controller url> <simulator control url> <handshake dir>");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

// Generous: a monitoring cycle here is 300 ms, an ASan server is slow to start.
const kLong = 60000;

async function until(what, fn, bound = kLong) {
  const end = Date.now() + bound;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function rest(method, path, body, token) {
  const answer = await fetch(`${base}${path}`, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await answer.text();
  if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const adminToken = async () => (await rest("POST", "/v1/login", { username: "admin", password })).token;

async function port(id, alarm) {
  const answer = await fetch(`${simControl}/patch`, {
    method: "POST",
    body: JSON.stringify({ circles: { 1: { devices: { 5: { ports: { [id]: { alarm } } } } } } }),
  });
  assert.ok(answer.ok, `the simulator took the patch: ${answer.status}`);
}

function findDevice(devices, name) {
  for (const d of devices ?? []) {
    if (d.description === name) return d;
    const found = findDevice(d.subdevices, name);
    if (found) return found;
  }
  return null;
}

/** The journal's alarm events of a device stored after `since` (ms). */
async function storedAlarms(token, deviceId, since) {
  const page = await rest("GET", `/v1/events/new/all?page=1&limit=100&event_state=alarm&begin=${Math.floor(since / 1000) - 1}`, null, token);
  return (page.events ?? []).filter((e) => e.device_id === deviceId && Date.parse(e.timestamp) >= since - 1000);
}

async function logIn(page, user, pass) {
  await page.goto(`${base}/main`);
  await page.fill("input[name=username]", user);
  await page.fill("input[name=password]", pass);
  await page.click("button[type=submit]");
  await page.locator("[data-testid=user]").waitFor();
  await page.waitForSelector("[data-testid=open-count]");
}

/** Polls of controllers the server has finished so far. */
async function controllerPolls() {
  const text = await (await fetch(`${base}/metrics`)).text();
  const m = /^norvane_monitoring_poll_duration_seconds_count\{kind="q5"\} (\d+)/m.exec(text);
  return m ? Number(m[1]) : 0;
}

const alerts = (page) => page.evaluate(() => Number(document.documentElement.dataset["alerts"] ?? 0));

// The site, built as an administrator would over REST: the controller, a plan showing the door,
// an operator allowed the door only.
let token = await adminToken();
const controller = await rest("POST", "/v1/devices/q5", {
  id: 0, device_type: "q5", description: "Main building", addr: controllerUrl, username: "admin", password: "admin", connection_timeout: 2e9,
}, token);
const devices = await rest("GET", "/v1/devices/", null, token);
const door = findDevice(devices, "Door");
const window_ = findDevice(devices, "Window");
assert.ok(controller && door && window_, "the controller's tree holds the door and the window");
const plan = await rest("POST", "/v1/plans/add", {
  id: 0, name: "Ground floor", description: "", background: null,
  objects: [{ id: 0, name: "Door", type: "device", obj_id: door.id, visual_type: "", params: { x: 40, y: 40 } }],
}, token);
await rest("PUT", "/v1/users", {
  username: "door-operator", password: "door-operator-password", name: "Dora", surname: "", patronymic: "", enabled: true, hidden: false,
  access: { group: "operator", allowed_device_ids: [door.id], allowed_segment_ids: [] },
}, token);

await runInBrowser(shots, async (page, { step, tolerating }) => {
  // Every socket to the event stream passes through here, so a step can cut it.
  const sockets = [];
  let holding = false;
  await page.routeWebSocket(/\/v1\/ws\/events\//, (ws) => {
    if (holding) return void ws.close();
    ws.connectToServer();
    sockets.push(ws);
  });
  const pinnedDoor = page.locator(`table[aria-label="Unacknowledged alarms"] tr[data-object="device:${door.id}"]`);
  const outcome = (re) => page.locator("[data-testid=outcome]", { hasText: re }).waitFor({ timeout: kLong });

  const pinnedRows = page.locator(`table[aria-label="Unacknowledged alarms"] tbody tr`);
  const openCount = () => page.locator("[data-testid=open-count]").innerText();
  /** One alarm per object of the door's line: the controller, its circle and device take the
   *  port's alarm too, each once; a count on a pinned row would mean an event seen twice. */
  const oneAlarmPerObject = async () => {
    await until("the door's whole line pinned", async () => (await pinnedRows.count()) === 4);
    assert.equal(await openCount(), "4 unacknowledged alarms");
    assert.equal(await page.locator(`table[aria-label="Unacknowledged alarms"] .count`).count(), 0, await pinnedRows.allInnerTexts().then((t) => t.join("\n")));
  };

  await step("one flip at the controller pins each object of the line once, with the alert", async () => {
    await logIn(page, "admin", password);
    const before = await alerts(page);
    const since = Date.now();
    await port(0, true);
    await pinnedDoor.waitFor({ timeout: kLong });
    assert.match(await pinnedDoor.innerText(), /Door/);
    await until("the alert", async () => (await alerts(page)) > before, 5000);
    // Polls after the one that saw the flip see it again; none of them may add an event.
    const polls = await controllerPolls();
    await until("three more controller polls", async () => (await controllerPolls()) >= polls + 3);
    await oneAlarmPerObject();
    const stored = (await rest("GET", `/v1/events/new/all?page=1&limit=100&event_state=alarm&begin=${Math.floor(since / 1000) - 1}`, null, token)).events ?? [];
    assert.equal(stored.length, 4, "one stored alarm per object");
    assert.equal(new Set(stored.map((e) => e.device_id)).size, 4, "one stored alarm per object");
    // Pinned alarms are not repeated in the feed below.
    assert.equal(await page.locator(`table[aria-label="Live events"] tr.cat-alarm`).count(), 0);
    await page.screenshot({ path: join(shots, "live-alarm.png") });
  });

  await step("the plan view colours the door", async () => {
    await page.goto(`${base}/main#/plans/${plan.id}`);
    await page.locator(".plan-area a.marker[data-state=alarm]", { hasText: "Door" }).waitFor();
    await page.screenshot({ path: join(shots, "plan-alarm.png") });
    await page.goto(`${base}/main#/alarms`);
  });

  await step("a reset while the port still signals shows the server's verdict; acknowledging unpins", async () => {
    // The browser notes the 506 answer in the console itself.
    await tolerating(/status of 506/, async () => {
      await pinnedDoor.locator("button", { hasText: "Reset" }).click();
      await outcome(/did not change after the reset \(506\)/);
    });
    await pinnedDoor.locator("button", { hasText: "Acknowledge" }).click();
    await outcome(/(Event|\d+ events) acknowledged\./);
    await pinnedDoor.waitFor({ state: "detached" });
    // The rest of the line at once; acknowledged, the alarms move down into the feed.
    await page.click("text=Select all alarms");
    await page.locator("button", { hasText: /^Acknowledge selected \([1-9]\d*\)$/ }).click();
    await page.locator("text=No unacknowledged alarms.").waitFor();
    assert.equal(await openCount(), "0 unacknowledged alarms");
    await page.locator(`table[aria-label="Live events"] tr.cat-alarm[data-object="device:${door.id}"]`).waitFor();
  });

  await step("a reset once the port is quiet reports the device normal", async () => {
    await port(0, false);
    const row = page.locator(`table[aria-label="Live events"] tr[data-object="device:${door.id}"]`).first();
    await row.locator("button", { hasText: "Reset" }).click();
    await outcome(/Reset done: Door is normal\./);
  });

  await step("a cut stream shows the banner; on reconnection the alarm missed meanwhile is read back", async () => {
    // The cut is made in the browser (its sockets to the stream are routed through the test),
    // since the server itself keeps a healthy stream open; reconnections are refused until the
    // missed alarm is stored, so it can reach the panel only by the journal read-back.
    const before = await alerts(page);
    await tolerating(/WebSocket/, async () => {
      holding = true;
      for (const ws of sockets.splice(0)) await ws.close();
      await page.locator("[data-testid=stream-lost]").waitFor();
      await page.screenshot({ path: join(shots, "stream-lost.png") });
      const since = Date.now();
      await port(0, true);
      await until("the missed alarm in the journal", async () => (await storedAlarms(token, door.id, since)).length > 0);
      assert.ok(await page.locator("[data-testid=stream-lost]").isVisible(), "still lost while held back");
      assert.equal(await pinnedDoor.count(), 0, "the alarm is not on the panel before the read-back");
      holding = false;
      await page.locator("[data-testid=stream-lost]").waitFor({ state: "detached", timeout: kLong });
    });
    await pinnedDoor.waitFor({ timeout: kLong });
    await until("the alert for the missed alarm", async () => (await alerts(page)) > before, 5000);
    // The read-back starts a little before the last event seen, so it brings known events again.
    await oneAlarmPerObject();
    await page.screenshot({ path: join(shots, "live-1366x768.png") });
    await page.setViewportSize({ width: 768, height: 1024 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `live alarms scroll sideways by ${overflow}px at 768 px`);
    await page.screenshot({ path: join(shots, "live-tablet.png") });
    await page.setViewportSize({ width: 1366, height: 768 });
  });

  await step("a server restart shows the banner, then asks for a new log-in; the open alarm is still pinned", async () => {
    // Log-in sessions live in the server's memory, so a restart ends them.
    await tolerating(/Failed to load resource|WebSocket/, async () => {
      writeFileSync(join(handshake, "restart"), "");
      await page.locator("[data-testid=stream-lost]").waitFor({ timeout: kLong });
      await until("the restarted server", async () => existsSync(join(handshake, "restarted")));
      await page.waitForSelector("text=Your session has ended. Please log in again.", { timeout: kLong });
    });
    token = await adminToken();
    await logIn(page, "admin", password);
    await pinnedDoor.waitFor({ timeout: kLong });
  });

  await step("an operator sees only its allowed devices", async () => {
    await page.click("text=Log out");
    await logIn(page, "door-operator", "door-operator-password");
    const since = Date.now();
    await port(2, true);
    await until("the window's alarm in the journal", async () => (await storedAlarms(token, window_.id, since)).length > 0);
    // A later event of the door: once it is shown, the window's would have been too. It may
    // collapse into a row already there, so any change of the door's rows counts.
    const doorRows = () => page.locator(`table[aria-label="Live events"] tr[data-object="device:${door.id}"]`).allInnerTexts().then((t) => t.join("\n"));
    await page.locator(`tr[data-object="device:${door.id}"]`).first().waitFor();
    const before = await doorRows();
    // An alarm holds until it is reset, so the operator quiets the port and resets the door.
    await port(0, false);
    await pinnedDoor.locator("button", { hasText: "Reset" }).click();
    await outcome(/Reset done: Door is normal\./);
    await until("the door's next event", async () => (await doorRows()) !== before);
    assert.equal(await page.locator(`tr[data-object="device:${window_.id}"]`).count(), 0, "the window is not shown");
    await page.click("nav >> text=Devices");
    await page.waitForFunction(() => !document.querySelector(".tree")?.textContent?.includes("Loading"));
    // Search opens the branches that hold a match.
    await page.fill("input[aria-label='Search devices']", "door");
    await page.locator(".tree a", { hasText: "Door" }).waitFor();
    await page.fill("input[aria-label='Search devices']", "window");
    await page.locator(".tree a", { hasText: "Door" }).waitFor({ state: "detached" });
    assert.equal(await page.locator(".tree a", { hasText: "Window" }).count(), 0, "the window is not in the tree");
    await page.screenshot({ path: join(shots, "operator-devices.png") });
  });
});
