// A small element builder: h("div", {class: "x", onclick: fn}, child, "text", [more]).
export function h(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") element.addEventListener(name.slice(2), value);
    else if (name === "class") element.className = value;
    else if (name === "value") element.value = value;
    else if (name === "checked") element.checked = Boolean(value);
    else if (name === "disabled") element.disabled = Boolean(value);
    else element.setAttribute(name, value === true ? "" : String(value));
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(element) {
  while (element.firstChild) element.removeChild(element.firstChild);
}

export function panel(title, ...children) {
  return h("section", { class: "panel" }, h("h2", {}, title), ...children);
}

export function toggle(checked, onchange, { disabled = false, label = "" } = {}) {
  const input = h("input", { type: "checkbox", checked, disabled, "aria-label": label, role: "switch" });
  input.addEventListener("change", () => onchange(input.checked));
  return h("label", { class: "switch" + (disabled ? " disabled" : "") }, input, h("span", { class: "slider" }));
}

export function row(label, value, { error = false } = {}) {
  return h("div", { class: "row" }, h("span", { class: "label" + (error ? " error-text" : "") }, label),
    h("span", { class: "value" }, value));
}

export function message(text, kind = "info") {
  return h("p", { class: "message " + kind }, text);
}
