import { h, panel, toggle, message } from "./dom.js";
import { PID_TABLE, pidText } from "./format.js";

// The PID panel of the node, the defaults and a device: chips per standard, one switch per PID.
export function pidPanel({ title, note, disabled, onToggle, state, extra = null, rerender }) {
  const standards = [...new Set(PID_TABLE.map((p) => p.standard))];
  const filter = state.pidFilter || "all";
  const rows = PID_TABLE.filter((p) => filter === "all" || p.standard === filter);
  const chip = (id, label, count) =>
    h("button", { class: "chip" + (filter === id ? " active" : ""), onclick: () => { state.pidFilter = id; rerender(); } },
      label + " (" + count + ")");
  return panel(title + " (" + PID_TABLE.length + ")",
    note ? h("p", { class: "note" }, note) : null,
    extra,
    h("div", { class: "chips" }, chip("all", "All Standards", PID_TABLE.length),
      standards.map((s) => chip(s, s, PID_TABLE.filter((p) => p.standard === s).length))),
    rows.length === 0 ? message("No PIDs match this filter.") :
      h("table", { class: "table" },
        h("thead", {}, h("tr", {}, h("th", {}, "Standard"), h("th", {}, "PID"), h("th", {}, "Name"), h("th", {}, "Enabled"))),
        h("tbody", {}, rows.map((p) => h("tr", {}, h("td", {}, p.standard), h("td", {}, pidText(p.pid)), h("td", {}, p.name),
          h("td", {}, toggle(!disabled.includes(p.name), (on) => onToggle(p.name, on), { label: p.name })))))));
}

// The list after switching one PID: off adds its name once, on removes it.
export function toggledList(list, name, enabled) {
  const without = (list || []).filter((n) => n !== name);
  return enabled ? without : [...without, name];
}
