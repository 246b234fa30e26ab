// Drives Debian's chromium through a simulated device's web UI (playwright-core, no browser download).
// Usage: node webui_browser.js BASE_URL SCREENSHOT_DIR
// Prints one line per check ("ok NAME" or "FAIL NAME: why") and exits 1 when any failed.
"use strict";
const { chromium } = require("playwright-core");
const path = require("path");

const base = process.argv[2].replace(/\/$/, "");
const shots = process.argv[3];
let failures = 0;

function check(name, condition, why = "") {
  if (condition) console.log("ok " + name);
  else {
    failures++;
    console.log("FAIL " + name + (why ? ": " + why : ""));
  }
}

async function api(page, method, route, body) {
  return page.evaluate(async ([m, r, b]) => {
    const response = await fetch(r, { method: m, headers: { "Content-Type": "application/json" }, body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: response.status, body: await response.json() };
  }, [method, route, body]);
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

// Bounds only tell a slow page from one that never gets there (the tests run on busy machines).
const PATIENCE_MS = 30000;

// Polls `probe` (async, truthy when done) every 100 ms until it holds or PATIENCE_MS pass.
async function until(probe) {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const value = await probe();
    if (value || Date.now() >= deadline) return value;
    await wait(100);
  }
}

async function hasText(page, text, timeout = PATIENCE_MS) {
  try {
    await page.getByText(text, { exact: false }).first().waitFor({ timeout });
    return true;
  } catch {
    return false;
  }
}

async function side(page, label) {
  await page.locator("aside button", { hasText: label }).first().click();
}

async function main() {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const foreign = [];
  context.on("request", (request) => {
    if (!request.url().startsWith(base + "/")) foreign.push(request.url());
  });
  const page = await context.newPage();

  // ---- Every screen renders ----
  await page.goto(base + "/");
  check("node overview", await hasText(page, "Protocols") && await hasText(page, "Wire Timing") && await hasText(page, "Ports ("));
  await screenshot(page, "node-overview");
  await side(page, "Art-Net");
  check("node art-net", await hasText(page, "Filter RDM Traffic") && await hasText(page, "ESTA Manufacturer ID"));
  await screenshot(page, "node-artnet");
  await side(page, "RDM");
  check("node rdm", await hasText(page, "RDM PIDs (19)"));
  await screenshot(page, "node-rdm");
  await side(page, "Logs");
  check("node logs", await hasText(page, "Last Received Commands"));
  await screenshot(page, "node-logs");

  await page.goto(base + "/devices");
  check("devices overview", await hasText(page, "Simulated RDM Devices"));
  await screenshot(page, "devices-overview");
  await side(page, "All Sensors");
  check("devices sensors", await page.locator("input[type=range]").first().waitFor({ timeout: PATIENCE_MS }).then(() => true, () => false));
  await screenshot(page, "devices-sensors");
  await side(page, "Default PIDs");
  check("devices default pids", await hasText(page, "Default PIDs (19)"));
  await screenshot(page, "devices-default-pids");

  const devices = (await api(page, "GET", "/api/devices")).body.devices;
  const uidOf = (d) => d.uid.manufacturer.toString(16).toUpperCase().padStart(4, "0") + ":" + d.uid.device_id.toString(16).toUpperCase().padStart(8, "0");
  const first = uidOf(devices[0]);
  const second = uidOf(devices[1]);
  await page.goto(base + "/device/" + first);
  check("device overview", await hasText(page, "Device Information") && await hasText(page, first));
  await screenshot(page, "device-overview");
  await side(page, "Sensors");
  check("device sensors", await page.locator("input[type=range]").first().waitFor({ timeout: PATIENCE_MS }).then(() => true, () => false));
  await screenshot(page, "device-sensors");
  await side(page, "PIDs");
  check("device pids", await hasText(page, "PIDs for "));
  await screenshot(page, "device-pids");
  await page.goto(base + "/settings");
  check("settings", await hasText(page, "Log Level") && await hasText(page, "Commit") || await hasText(page, "Version"));
  await screenshot(page, "settings");
  await page.goto(base + "/no/such/screen");
  check("not found", await hasText(page, "This screen doesn't exist") && await hasText(page, "Go to Config"));
  await screenshot(page, "not-found");

  // ---- The closed help of Wire Timing stays off its Enabled row: the switch lines up with the others ----
  await page.goto(base + "/");
  await hasText(page, "Collision policy");
  const wirePanel = page.locator("section.panel", { hasText: "Wire Timing" });
  // Measured once all four are laid out and the layout has settled: the same boxes in two reads in a row
  // (a page still rendering on a busy machine has none yet, or has them where they are about to move from).
  let previous = null;
  const boxes = await until(async () => {
    const found = {
      tip: await wirePanel.locator("details.help summary").boundingBox().catch(() => null),
      enabledRow: await wirePanel.locator(".row").first().boundingBox().catch(() => null),
      wireSwitch: await wirePanel.locator(".switch").first().boundingBox().catch(() => null),
      artNetSwitch: await page.locator("section.panel", { hasText: "Protocols" }).locator(".switch").first().boundingBox().catch(() => null),
    };
    if (!(found.tip && found.enabledRow && found.wireSwitch && found.artNetSwitch)) return null;
    const settled = previous !== null && JSON.stringify(previous) === JSON.stringify(found);
    previous = found;
    return settled ? found : null;
  }) || previous;
  const { tip, enabledRow, wireSwitch, artNetSwitch } = boxes || {};
  check("wire help clear of the switch", tip && enabledRow && wireSwitch && artNetSwitch &&
    tip.y + tip.height <= enabledRow.y && Math.abs(wireSwitch.x + wireSwitch.width - (artNetSwitch.x + artNetSwitch.width)) < 1,
    JSON.stringify({ tip, enabledRow, wireSwitch, artNetSwitch }));

  // ---- The Identify switch reaches the device ----
  await page.goto(base + "/devices");
  await hasText(page, first);
  const identifyBefore = devices[0].identify;
  await page.locator("tbody tr").first().locator(".switch").click();
  const identified = await until(async () => (await api(page, "GET", "/api/devices")).body.devices[0].identify !== identifyBefore);
  check("identify switch", identified);

  // ---- Three edits 200 ms apart: one PUT, 600 ms after the last ----
  // On a page of its own whose clock stands still between the steps: a busy machine cannot stretch the
  // gaps between the edits past the save delay, nor hold the save back past a check.
  const timedContext = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  timedContext.on("request", (request) => {
    if (!request.url().startsWith(base + "/")) foreign.push(request.url());
  });
  await timedContext.clock.install();
  await timedContext.addInitScript(() => {
    // The page's own time of each configuration save it starts.
    window.__saves = [];
    const original = window.fetch;
    window.fetch = function (input, init) {
      const url = typeof input === "string" ? input : input.url;
      if (init && init.method === "PUT" && url.includes("/api/config/raw")) window.__saves.push(Date.now());
      return original.apply(this, arguments);
    };
  });
  const timed = await timedContext.newPage();
  const puts = [];
  await timed.route("**/api/config/raw", async (route) => {
    if (route.request().method() === "PUT") {
      puts.push({ body: JSON.parse(route.request().postData()) });
      await route.fulfill({ status: 200, contentType: "application/json", body: "{\"restartRequired\":false,\"saved\":true}\n" });
    } else await route.continue();
  });
  await timed.goto(base + "/");
  const universe = timed.locator("input.universe").first();
  await universe.waitFor({ timeout: PATIENCE_MS });
  await timed.clock.pauseAt((await timed.evaluate(() => Date.now())) + 1000);
  let lastEdit = 0;
  for (const value of ["1", "2", "40000"]) {
    await universe.fill(value);
    await universe.blur();
    lastEdit = await timed.evaluate(() => Date.now());
    await timed.clock.runFor(200);
  }
  await timed.clock.runFor(1200);
  await until(async () => puts.length > 0);
  const saves = await timed.evaluate(() => window.__saves);
  check("one save for a burst", puts.length === 1 && saves.length === 1, "PUTs: " + puts.length + ", saves: " + saves.length);
  if (puts.length === 1 && saves.length === 1) {
    const delay = saves[0] - lastEdit;
    check("save 600 ms after the last edit", delay >= 550 && delay < 1100, "delay " + delay);
    check("universe 40000 stored as 32767", puts[0].body.device.artnet.ports[0].universe === 32767,
      JSON.stringify(puts[0].body.device.artnet.ports[0]));
  }
  await timed.unroute("**/api/config/raw");

  // With net 1 a universe of 300 is stored as 15 (configuration stubbed: the device's own stays).
  const config = await timed.evaluate(async () => (await fetch("/api/config/raw")).json());
  config.device.artnet.net = 1;
  puts.length = 0;
  await timed.route("**/api/config/raw", async (route) => {
    if (route.request().method() === "PUT") {
      puts.push({ body: JSON.parse(route.request().postData()) });
      await route.fulfill({ status: 200, contentType: "application/json", body: "{\"restartRequired\":false,\"saved\":true}\n" });
    } else await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(config) });
  });
  await timed.clock.resume();
  await timed.goto(base + "/");
  await timed.locator("input.universe").first().waitFor({ timeout: PATIENCE_MS });
  await timed.clock.pauseAt((await timed.evaluate(() => Date.now())) + 1000);
  await timed.locator("input.universe").first().fill("300");
  await timed.locator("input.universe").first().blur();
  await timed.clock.runFor(1200);
  await until(async () => puts.length > 0);
  check("universe 300 with net 1 stored as 15", puts.length === 1 && puts[0].body.device.artnet.ports[0].universe === 15);
  await timedContext.close();

  // A configuration answered as a JSON array shows the load message and no editor.
  await page.route("**/api/config/raw", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "[]" }));
  await page.goto(base + "/settings");
  check("config array shows the load message", await hasText(page, "Could not load the current configuration. Please try again.") &&
    (await page.locator("select[aria-label='Log Level']").count()) === 0);
  await page.unroute("**/api/config/raw");

  // ---- A click held across a poll's redraw ----
  // Pressed on the "PIDs" section button, released after two answers of the 1 s device poll (each one
  // redraws the page once nothing is pressed): the click still lands and shows the section.
  await page.goto(base + "/device/" + first);
  const pidsButton = page.locator("aside button", { hasText: "PIDs" }).first();
  // hover() finds the button again when a redraw replaced it meanwhile, and leaves the mouse over it.
  await pidsButton.hover({ timeout: PATIENCE_MS });
  await page.mouse.down();
  for (let answers = 0; answers < 2; ++answers)
    await page.waitForResponse((response) => new URL(response.url()).pathname === "/api/devices", { timeout: PATIENCE_MS });
  await page.mouse.up();
  check("a click held across a poll's redraw lands", await until(async () =>
    (await page.locator("aside button.active", { hasText: "PIDs" }).count()) === 1));

  // ---- A slider pressed and released where it stands leaves the page live ----
  // The first press on the middle of the track moves the thumb there; the second lands on the thumb and
  // changes nothing, so the slider sends no change. The page must still follow the next click.
  await page.goto(base + "/device/" + first);
  await side(page, "Sensors");
  const still = page.locator("input[type=range]").first();
  await still.waitFor({ timeout: PATIENCE_MS });
  for (let press = 0; press < 2; ++press) {
    await still.hover({ timeout: PATIENCE_MS });
    await page.mouse.down();
    await page.mouse.up();
  }
  await side(page, "PIDs");
  check("a slider released unchanged leaves the page live", await until(async () =>
    (await page.locator("aside button.active", { hasText: "PIDs" }).count()) === 1));

  // ---- Releasing a slider pins the sensor ----
  await page.goto(base + "/device/" + first);
  await side(page, "Sensors");
  const slider = page.locator("input[type=range]").first();
  await slider.waitFor();
  await slider.evaluate((element) => {
    element.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    element.value = element.min;
    element.dispatchEvent(new Event("change", { bubbles: true }));
  });
  const pinned = await until(async () => {
    const sensors = (await api(page, "GET", "/api/sensors")).body.devices.find((d) => d.id === first);
    return sensors && sensors.sensors[0].override && sensors.sensors[0].present_value === sensors.sensors[0].range_min;
  });
  check("slider release pins the sensor", pinned);

  // SENSOR_VALUE disabled leaves the sliders disabled.
  const disabled = await api(page, "PUT", "/api/devices/rdm-pids", { device_id: second, disabled_pids: ["SENSOR_VALUE"] });
  check("disable SENSOR_VALUE", disabled.status === 200);
  await page.goto(base + "/device/" + second);
  await side(page, "Sensors");
  await page.locator("input[type=range]").first().waitFor();
  check("sliders disabled without SENSOR_VALUE", await page.locator("input[type=range]").first().isDisabled());
  await api(page, "PUT", "/api/devices/rdm-pids", { device_id: second, disabled_pids: null });

  // ---- A device that leaves the list ----
  let served = 0;
  await page.route("**/api/devices", async (route) => {
    served++;
    if (served <= 1) await route.continue();
    else await route.fulfill({ status: 200, contentType: "application/json", body: "{\"devices\":[]}\n" });
  });
  await page.goto(base + "/device/" + first);
  check("a device that leaves shows the not-found text", await hasText(page, "No device found for UID " + first));
  await page.unroute("**/api/devices");

  // ---- Port conflicts: banner and dialog ----
  await page.route("**/api/runtime", async (route) => {
    const response = await route.fetch();
    const state = await response.json();
    state.port_conflicts = [{ protocol: "artnet", port: 6454 }];
    await route.fulfill({ response, body: JSON.stringify(state) });
  });
  await page.goto(base + "/");
  check("conflict banner", await hasText(page, "is competing for Art-Net/LLRP/Sig-Net traffic"));
  check("conflict dialog", await hasText(page, "Another program is using this network address"));
  await screenshot(page, "port-conflict");
  await page.unroute("**/api/runtime");

  // ---- A failing call shows its fixed message, never the device's text ----
  await page.route("**/api/devices/identify", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: "{\"error\":\"secret device text\"}" }));
  await page.goto(base + "/devices");
  await hasText(page, first);
  await page.locator("tbody tr").first().locator(".switch").click();
  check("fixed failure message", await hasText(page, "Could not update Identify for this device. Please try again."));
  check("device text not shown", !(await page.content()).includes("secret device text"));
  await page.unroute("**/api/devices/identify");

  check("nothing outside the origin", foreign.length === 0, foreign.join(" "));
  await browser.close();
}

main().then(() => process.exit(failures ? 1 : 0), (error) => {
  console.log("FAIL run: " + (error && error.stack ? error.stack : error));
  process.exit(1);
});
