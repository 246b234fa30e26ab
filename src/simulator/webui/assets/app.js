// KorvResponder's web UI: one page that shows and changes its simulated device through the device's
// JSON API. Nothing is kept here that the device does not say: every screen polls what it shows.
import { api } from "./api.js";
import { ConfigEditor } from "./config.js";
import { h, clear, panel, toggle, row, message } from "./dom.js";
import { uidText, sensorValue, age, clampUniverse, capitalise } from "./format.js";
import { pidPanel, toggledList } from "./pids.js";

const DEVICE_PIDS_DELAY_MS = 600;
const POLL = { devices: 1000, sensors: 1000, runtime: 2000, commands: 2000, identity: 5000 };
const CONFLICT_TEXT = "Another program on this computer is competing for Art-Net/LLRP/Sig-Net traffic, so device " +
  "discovery may be unreliable until only one is running.";

const root = document.getElementById("root");
const state = {
  screen: null, section: "overview", pidFilter: "all", logFilter: "all",
  runtime: null, devices: null, sensors: null, identity: null, commands: null, version: null,
  errors: {}, dragging: false, conflictDismissed: false, pendingPids: null,
};
let editor = null;
let timers = [];
// A click is a press and a release on one element: a redraw between the two (a poll's answer) replaces
// the element and loses the click. So a redraw waits while a pointer is pressed and comes right after the
// release's click.
let pressed = false;
let redrawHeld = false;
document.addEventListener("pointerdown", (event) => { if (event.isTrusted) pressed = true; }, true);
for (const end of ["pointerup", "pointercancel"]) {
  document.addEventListener(end, () => {
    pressed = false;
    // A slider released where it was pressed sends no change: its drag ends here too, or the page and the
    // sensor poll would wait for a change that never comes.
    state.dragging = false;
    if (redrawHeld) {
      redrawHeld = false;
      setTimeout(render, 0);
    }
  }, true);
}

function route() {
  const path = location.pathname;
  if (path === "/" || path === "/index.html") return { screen: "node" };
  if (path === "/devices") return { screen: "devices" };
  if (path === "/settings") return { screen: "settings" };
  const device = path.match(/^\/device\/([^/]+)$/);
  if (device) return { screen: "device", uid: decodeURIComponent(device[1]) };
  return { screen: "missing" };
}

export function navigate(path) {
  history.pushState({}, "", path);
  start();
}

// ---- Data ----

async function fetchInto(key, call) {
  try {
    state[key] = await call();
    delete state.errors[key];
  } catch (error) {
    state.errors[key] = error.message;
  }
  render();
}

function every(ms, work) {
  work();
  timers.push(setInterval(work, ms));
}

function start() {
  for (const timer of timers) clearInterval(timer);
  timers = [];
  if (editor) editor.dispose();
  const target = route();
  if (state.screen !== target.screen || state.uid !== target.uid) state.section = "overview";
  Object.assign(state, target);
  editor = new ConfigEditor(render);
  if (state.screen !== "missing") editor.load();
  every(POLL.runtime, () => fetchInto("runtime", api.runtime));
  if (state.screen === "devices" || state.screen === "device") {
    every(POLL.devices, () => fetchInto("devices", api.devices));
    every(POLL.sensors, () => { if (!state.dragging && showsSensors()) fetchInto("sensors", api.sensors); });
  }
  if (state.screen === "node") {
    every(POLL.commands, () => { if (state.section === "logs") fetchInto("commands", api.commands); });
    every(POLL.identity, () => { if (state.section === "artnet") fetchInto("identity", api.identity); });
  }
  if (state.screen === "settings") fetchInto("version", api.version);
  render();
}

// The device page needs the sensor list to know whether the device has sensors at all.
function showsSensors() {
  return state.screen === "device" || state.section === "sensors";
}

function showSection(section) {
  state.section = section;
  if (section === "logs") fetchInto("commands", api.commands);
  if (section === "artnet") fetchInto("identity", api.identity);
  if (section === "sensors") fetchInto("sensors", api.sensors);
  render();
}

async function change(call, refresh) {
  try {
    await call();
    delete state.errors.change;
  } catch (error) {
    state.errors.change = error.message;
  }
  if (refresh) await refresh();
  render();
}

// ---- Shell ----

function render() {
  if (pressed) {
    redrawHeld = true;
    return;
  }
  // An input being edited keeps its text until it is left; the next change redraws.
  if (state.dragging) return;
  const active = document.activeElement;
  if (active && root.contains(active) && active.matches("input[type=text], input[type=number], select")) return;
  clear(root);
  root.append(...[navigation(), conflictBanner(), h("main", {}, screen()), conflictDialog()].filter(Boolean));
}

function navigation() {
  const tab = (label, path, current) =>
    h("a", { href: path, class: "tab" + (current ? " active" : ""), onclick: (e) => { e.preventDefault(); navigate(path); } }, label);
  return h("nav", { class: "topbar" },
    h("span", { class: "brand" }, "KorvResponder"),
    tab("Node", "/", state.screen === "node"),
    tab("RDM Devices", "/devices", state.screen === "devices" || state.screen === "device"),
    h("span", { class: "spacer" }),
    tab("Settings", "/settings", state.screen === "settings"));
}

function conflicts() {
  return (state.runtime && state.runtime.port_conflicts) || [];
}

function conflictBanner() {
  return conflicts().length ? h("div", { class: "banner", role: "alert" }, CONFLICT_TEXT) : null;
}

function conflictDialog() {
  if (!conflicts().length || state.conflictDismissed) return null;
  return h("div", { class: "dialog-backdrop" },
    h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "conflict-title" },
      h("h2", { id: "conflict-title" }, "Another program is using this network address"),
      h("p", {}, CONFLICT_TEXT),
      h("ul", {}, conflicts().map((c) => h("li", {}, c.protocol + " (UDP " + c.port + ")"))),
      h("button", { class: "button", onclick: () => { state.conflictDismissed = true; render(); } }, "OK")));
}

function layout(sections, content) {
  return h("div", { class: "layout" },
    h("aside", { class: "sidebar" }, sections.filter(Boolean).map(([id, label]) =>
      h("button", { class: "side" + (state.section === id ? " active" : ""), onclick: () => showSection(id) }, label))),
    h("div", { class: "content" }, editorStatus(), state.errors.change ? message(state.errors.change, "error") : null, content));
}

function editorStatus() {
  if (!editor) return null;
  if (editor.failed) return null;
  return editor.status ? h("p", { class: "status" }, editor.status) : null;
}

function needsConfig() {
  if (editor.failed) return message(editor.failed, "error");
  if (!editor.document) return message("Loading...");
  return null;
}

function screen() {
  switch (state.screen) {
    case "node": return nodeScreen();
    case "devices": return devicesScreen();
    case "device": return deviceScreen();
    case "settings": return settingsScreen();
    default: return notFound();
  }
}

// ---- Node ----

function nodeScreen() {
  const artnetOn = state.runtime && state.runtime.protocols.artnet.enabled;
  const rdmOn = editor.get(["protocols", "rdm", "enabled"], true) === true;
  if (state.section === "artnet" && !artnetOn) state.section = "overview";
  return layout([["overview", "Overview"], artnetOn && ["artnet", "Art-Net"], rdmOn && ["rdm", "RDM"], ["logs", "Logs"]],
    state.section === "artnet" ? artnetSection() : state.section === "rdm" ? rdmSection() :
      state.section === "logs" ? logsSection() : overviewSection());
}

function overviewSection() {
  const runtime = state.runtime;
  const protocols = runtime
    ? ["artnet", "llrp"].map((id) => {
      const p = runtime.protocols[id];
      return row(id === "artnet" ? "Art-Net" : "LLRP", h("span", {},
        toggle(p.enabled, (on) => change(() => api.protocol(id, on), () => fetchInto("runtime", api.runtime)),
          { disabled: !p.configured, label: id }),
        p.configured ? null : h("span", { class: "muted" }, " Config off")));
    })
    : [state.errors.runtime ? message(state.errors.runtime, "error") : message("Loading...")];
  const wire = runtime && runtime.wire;
  const wirePanel = panel("Wire Timing",
    h("details", { class: "help" }, h("summary", {}, "?"),
      h("p", {}, "Adds realistic DMX cable timing to simulated RDM responses."),
      h("p", {}, "When responses overlap"),
      h("ul", {}, h("li", {}, h("b", {}, "Discard new"), " — Drop the new response while the wire is busy."),
        h("li", {}, h("b", {}, "Queue new"), " — Wait for the wire to become free, up to the queue limit."),
        h("li", {}, h("b", {}, "Corrupt current"), " — Damage the response already in progress and drop the new one.")),
      h("p", {}, "Affects simulation only. Physical outputs are unchanged.")),
    wire ? [
      row("Enabled", toggle(wire.enabled, (on) => change(() => api.wire({ enabled: on }), () => fetchInto("runtime", api.runtime)), { label: "wire" })),
      row("Collision policy", h("select", {
        "aria-label": "Collision policy",
        onchange: (e) => { const v = e.target.value; e.target.blur(); change(() => api.wire({ collision_policy: v }), () => fetchInto("runtime", api.runtime)); },
      }, [["discard_new", "Discard new"], ["queue_new", "Queue new"], ["corrupt_current", "Corrupt current"]].map(([v, l]) =>
        h("option", { value: v, selected: (wire.collision_policy || "discard_new") === v }, l)))),
    ] : null);
  return [panel("Protocols", protocols), wirePanel, portsPanel()];
}

function portsPanel() {
  const missing = needsConfig();
  if (missing) return panel("Ports", missing);
  const ports = editor.get(["device", "artnet", "ports"], []);
  const net = editor.get(["device", "artnet", "net"], 0);
  const subnet = editor.get(["device", "artnet", "subnet"], 0);
  const list = Array.isArray(ports) ? ports : [];
  return panel("Ports (" + list.length + ")", list.length === 0 ? message("No Art-Net ports configured") :
    h("table", { class: "table" },
      h("thead", {}, h("tr", {}, ["Port", "Direction", "RDM Devices", "Universe"].map((t) => h("th", {}, t)))),
      h("tbody", {}, list.map((port, index) => h("tr", {},
        h("td", {}, index + 1), h("td", {}, capitalise(port.direction || "output")),
        h("td", {}, Array.isArray(port.rdm_devices) ? port.rdm_devices.length : 0),
        h("td", {}, h("input", {
          type: "text", inputmode: "numeric", class: "universe", value: port.universe ?? 0, "aria-label": "Universe of port " + (index + 1),
          oninput: (e) => { e.target.value = e.target.value.replace(/[^0-9]/g, ""); },
          onblur: (e) => {
            const copy = list.map((p) => ({ ...p }));
            copy[index].universe = clampUniverse(e.target.value, net, subnet);
            editor.edit(["device", "artnet", "ports"], copy);
          },
        })))))));
}

function textField(label, path, fallback = "") {
  return row(label, h("input", {
    type: "text", value: editor.get(path, fallback), "aria-label": label,
    onchange: (e) => editor.edit(path, e.target.value),
    onkeydown: (e) => { if (e.key === "Enter") e.target.blur(); },
  }));
}

function codeWithName(code, name) {
  if (code === undefined) return "-";
  return "0x" + Number(code).toString(16).toUpperCase().padStart(4, "0") + (name ? " — " + name : "");
}

function artnetSection() {
  const missing = needsConfig();
  if (missing) return missing;
  const id = state.identity;
  return [
    state.runtime && !state.runtime.protocols.artnet.enabled
      ? message("Art-Net is currently disabled - enable it under Overview to activate these settings.") : null,
    panel("Node",
      textField("Short Name", ["device", "names", "short"]),
      textField("Long Name", ["device", "names", "long"]),
      row("ESTA Manufacturer ID", id ? codeWithName(id.manufacturerId, id.manufacturerName) : (state.errors.identity || "Loading...")),
      row("OEM ID", id ? codeWithName(id.oemId, id.oemName) : (state.errors.identity || "Loading...")),
      row("Firmware Version", String(editor.get(["device", "artnet", "firmware_version"], "-"))),
      row("Net / Sub-Net", editor.get(["device", "artnet", "net"], 0) + " / " + editor.get(["device", "artnet", "subnet"], 0)),
      row("ACN Output Priority", String(editor.get(["device", "artnet", "acn_output_priority"], "-")))),
    panel("RDM", row("Filter RDM Traffic", toggle(editor.get(["protocols", "artnet", "rdm", "filter_enabled"], false) === true,
      (on) => editor.edit(["protocols", "artnet", "rdm", "filter_enabled"], on), { label: "Filter RDM Traffic" }))),
  ];
}

function rdmSection() {
  const missing = needsConfig();
  if (missing) return missing;
  const disabled = editor.get(["device", "rdm", "disabled_pids"], []) || [];
  const uid = editor.get(["device", "rdm", "uid"], null);
  return [
    h("p", { class: "note" }, "These settings only affect the node's own RDM responses. Simulated RDM devices are in the separate ",
      h("a", { href: "/devices", onclick: (e) => { e.preventDefault(); navigate("/devices"); } }, "RDM Devices overview"), "."),
    panel("Node",
      textField("Device Label", ["device", "rdm", "device_label"]),
      row("Identify", toggle(Number(editor.get(["device", "rdm", "identify_state"], 0)) !== 0,
        (on) => editor.edit(["device", "rdm", "identify_state"], on ? 1 : 0), { label: "Identify" })),
      row("Manufacturer", editor.get(["device", "rdm", "manufacturer_label"], "-")),
      row("Model", editor.get(["device", "rdm", "model_description"], "-")),
      row("Firmware", editor.get(["device", "rdm", "software_version_label"], "-")),
      row("RDM UID", uid && typeof uid === "object" ? uidText({ manufacturer: uid.manufacturer || 0, device_id: uid.device_id || 0 }) : "-")),
    pidPanel({
      title: "RDM PIDs", note: "Changes here apply only to this node.", disabled, state, rerender: render,
      onToggle: (name, on) => editor.edit(["device", "rdm", "disabled_pids"], toggledList(disabled, name, on)),
    }),
  ];
}

function logsSection() {
  if (!state.commands) return panel("Last Received Commands", message(state.errors.commands || "Loading...", state.errors.commands ? "error" : "info"));
  const all = state.commands.commands || [];
  const count = (cls) => all.filter((c) => c.command_class === cls).length;
  const shown = all.filter((c) => state.logFilter === "all" || c.command_class === state.logFilter);
  const chip = (id, label, n) => h("button", { class: "chip" + (state.logFilter === id ? " active" : ""),
    onclick: () => { state.logFilter = id; render(); } }, label + " (" + n + ")");
  return panel("Last Received Commands",
    h("div", { class: "chips" }, chip("all", "All", all.length), chip("GET", "GET", count("GET")), chip("SET", "SET", count("SET"))),
    shown.length === 0 ? message("No commands received yet.") :
      h("ul", { class: "log" }, shown.map((c) => h("li", {},
        h("span", {}, c.transport === "RDM" && c.port !== undefined ? "RDM on Port " + c.port + " to " + c.target : c.transport + " to " + c.target),
        h("span", { class: "muted" }, age(c.timestamp_ms)),
        h("span", {}, c.transport === "RDM" ? c.command_class + " " + c.pid_name + " (0x" + Number(c.pid).toString(16).toUpperCase().padStart(4, "0") + ")" : c.command_class)))));
}

// ---- RDM devices ----

function devicesScreen() {
  const rdmOn = editor.get(["protocols", "rdm", "enabled"], true) === true;
  return layout([["overview", "Overview"], rdmOn && ["sensors", "All Sensors"], ["pids", "Default PIDs"]],
    state.section === "sensors" ? allSensors() : state.section === "pids" ? defaultPids() : deviceTable());
}

function personalityLabel(device) {
  const p = (device.personalities || [])[device.current_personality - 1];
  return p && p.label ? p.label : device.current_personality + " / " + device.personality_count;
}

function deviceTable() {
  if (!state.devices) return panel("Simulated RDM Devices", message(state.errors.devices || "Loading...", state.errors.devices ? "error" : "info"));
  const devices = state.devices.devices || [];
  return panel("Simulated RDM Devices", devices.length === 0 ? message("No simulated devices configured") :
    h("table", { class: "table clickable" },
      h("thead", {}, h("tr", {}, ["UID", "Port", "Universe", "Label", "DMX Start", "Footprint", "DMX Mode", "Identify"].map((t) => h("th", {}, t)))),
      h("tbody", {}, devices.map((d) => {
        const uid = uidText(d.uid);
        return h("tr", { onclick: (e) => { if (!e.target.closest(".switch")) navigate("/device/" + uid); } },
          h("td", {}, uid), h("td", {}, d.port), h("td", {}, d.universe ?? "-"), h("td", {}, d.device_label),
          h("td", {}, d.dmx_start_address), h("td", {}, d.dmx_footprint), h("td", {}, personalityLabel(d)),
          h("td", {}, toggle(d.identify, (on) => change(() => api.identify(uid, on), () => fetchInto("devices", api.devices)), { label: "Identify " + uid })));
      }))));
}

function sensorRows(device) {
  const blocked = (device.disabled_pids || []).some((p) => p === "SENSOR_DEFINITION" || p === "SENSOR_VALUE");
  return h("div", { class: "sensors" }, device.sensors.map((s) => {
    const min = s.range_min ?? Math.min(0, s.present_value);
    const max = s.range_max ?? Math.max(100, s.present_value);
    const slider = h("input", { type: "range", min, max, step: 1, value: s.present_value, disabled: blocked,
      "aria-label": (s.description || "Sensor " + s.number) + " override" });
    slider.addEventListener("pointerdown", () => { state.dragging = true; });
    slider.addEventListener("change", async () => {
      state.dragging = false;
      await change(async () => { state.sensors = await api.sensorOverride(device.id, s.number, Number(slider.value)); });
    });
    return h("div", { class: "sensor-row" },
      h("div", {}, h("div", { class: "sensor-name" }, s.description || "Sensor " + s.number),
        h("div", { class: "muted" }, sensorValue(s.range_min, s.unit, s.prefix) + " to " + sensorValue(s.range_max, s.unit, s.prefix) + " - " + s.simulation_type)),
      h("div", { class: "sensor-value" }, sensorValue(s.present_value, s.unit, s.prefix)),
      slider);
  }));
}

function allSensors() {
  if (!state.sensors) return message(state.errors.sensors || "Loading...", state.errors.sensors ? "error" : "info");
  const withSensors = (state.sensors.devices || []).filter((d) => d.sensors && d.sensors.length);
  if (!withSensors.length) return message("No devices with sensors configured");
  return withSensors.map((d) => panel(d.device_label || d.id, sensorRows(d)));
}

function defaultPids() {
  const missing = needsConfig();
  if (missing) return missing;
  const disabled = editor.get(["device", "rdm_defaults", "disabled_pids"], []) || [];
  return pidPanel({
    title: "Default PIDs", note: "Changes here set the default for new simulated RDM devices.", disabled, state, rerender: render,
    onToggle: (name, on) => editor.edit(["device", "rdm_defaults", "disabled_pids"], toggledList(disabled, name, on)),
  });
}

function deviceScreen() {
  if (!state.devices) return message(state.errors.devices || "Loading...", state.errors.devices ? "error" : "info");
  const device = (state.devices.devices || []).find((d) => uidText(d.uid) === state.uid);
  if (!device) return h("div", { class: "content" }, message("No device found for UID " + state.uid, "error"));
  const uid = state.uid;
  const sensors = state.sensors && (state.sensors.devices || []).find((d) => d.id === uid);
  const hasSensors = sensors && sensors.sensors && sensors.sensors.length > 0;
  const back = h("button", { class: "back", "aria-label": "Back", onclick: () => navigate("/devices") }, "←");
  const body = state.section === "sensors" && hasSensors ? panel("Sensors", sensorRows(sensors)) :
    state.section === "pids" ? devicePids(device) : deviceOverview(device);
  return [back, layout([["overview", "Overview"], hasSensors && ["sensors", "Sensors"], ["pids", "PIDs"]], body)];
}

function deviceOverview(d) {
  const uid = uidText(d.uid);
  const off = (name) => (d.disabled_pids || []).includes(name);
  const labelInput = h("input", { type: "text", value: d.device_label, maxlength: 32, disabled: off("DEVICE_LABEL"), "aria-label": "Device Label" });
  const sendLabel = () => {
    if (labelInput.value !== d.device_label) change(() => api.label(uid, labelInput.value), () => fetchInto("devices", api.devices));
  };
  labelInput.addEventListener("blur", sendLabel);
  labelInput.addEventListener("keydown", (e) => { if (e.key === "Enter") labelInput.blur(); });
  const mode = d.personality_count > 0
    ? h("select", { disabled: off("DMX_PERSONALITY"), "aria-label": "DMX Mode", onchange: (e) => {
      const value = Number(e.target.value);
      e.target.blur();
      change(() => api.personality(uid, value), () => fetchInto("devices", api.devices));
    } }, Array.from({ length: d.personality_count }, (_, i) => {
      const p = (d.personalities || [])[i];
      const text = p && p.label ? p.label + " (" + (i + 1) + "/" + d.personality_count + ")" : (i + 1) + " / " + d.personality_count;
      return h("option", { value: i + 1, selected: d.current_personality === i + 1 }, text);
    }))
    : d.current_personality + " / " + d.personality_count;
  return panel("Device Information",
    row("Device Label", labelInput, { error: off("DEVICE_LABEL") }),
    row("DMX Mode", mode, { error: off("DMX_PERSONALITY") }),
    row("Identify", toggle(d.identify, (on) => change(() => api.identify(uid, on), () => fetchInto("devices", api.devices)),
      { disabled: off("IDENTIFY_DEVICE"), label: "Identify" }), { error: off("IDENTIFY_DEVICE") }),
    row("Manufacturer", d.manufacturer_label), row("Model", d.model_description), row("Firmware", d.software_version_label),
    row("RDM UID", uid), row("Port", d.port), row("Universe", d.universe ?? "-"),
    row("DMX Address / Footprint", d.dmx_start_address + " / " + d.dmx_footprint));
}

function devicePids(d) {
  const uid = uidText(d.uid);
  const pending = state.pendingPids && state.pendingPids.uid === uid ? state.pendingPids.list : null;
  const disabled = pending || d.disabled_pids || [];
  const send = (list) => change(() => api.devicePids(uid, list), () => fetchInto("devices", api.devices));
  const extra = d.disabled_pids_overridden ? h("div", { class: "override" },
    h("span", {}, "This device overrides the global PID defaults."),
    h("button", { class: "button", onclick: () => { state.pendingPids = null; send(null); } }, "Reset to global")) : null;
  return pidPanel({
    title: "PIDs for " + (d.device_label || "this device"), note: "Changes here only apply to this device.", disabled, state,
    rerender: render, extra,
    onToggle: (name, on) => {
      const list = toggledList(disabled, name, on);
      clearTimeout(state.pidsTimer);
      state.pendingPids = { uid, list };
      state.pidsTimer = setTimeout(() => { state.pendingPids = null; send(list); }, DEVICE_PIDS_DELAY_MS);
      render();
    },
  });
}

// ---- Settings and the rest ----

function settingsScreen() {
  const missing = needsConfig();
  const level = missing ? null : editor.get(["logging", "level"], "info");
  const version = state.version;
  return h("div", { class: "content single" }, editorStatus(),
    panel("Logging", missing || row("Log Level", h("select", {
      "aria-label": "Log Level",
      onchange: (e) => { const v = e.target.value; e.target.blur(); editor.edit(["logging", "level"], v); },
    }, ["verbose", "debug", "info", "warning", "error", "fatal", "none"].map((v) =>
      h("option", { value: v, selected: String(level).toLowerCase() === v }, capitalise(v)))))),
    panel("About", row("Product", "KorvResponder"),
      row("Build date", version ? version.buildDate || "-" : "-"),
      version ? (version.isRelease ? row("Version", version.version) : row("Commit", version.commit))
        : message(state.errors.version || "Loading...", state.errors.version ? "error" : "info")));
}

function notFound() {
  return h("div", { class: "content single not-found" }, h("h1", {}, "Not Found"), h("p", {}, "This screen doesn't exist"),
    h("button", { class: "button", onclick: () => { history.replaceState({}, "", "/"); start(); } }, "Go to Config"));
}

window.addEventListener("popstate", start);
start();
