import { api } from "./api.js";

// The configuration document of one screen: loaded once, edited by key paths on a copy, and saved whole
// 600 ms after the last edit (a burst of edits is one save).
export const SAVE_DELAY_MS = 600;

export class ConfigEditor {
  constructor(onChange) {
    this.document = null;
    this.status = "Loading...";
    this.failed = null;
    this.timer = null;
    this.onChange = onChange;
  }

  async load() {
    try {
      this.document = await api.config();
      this.status = "";
    } catch (error) {
      this.failed = error.message;
      this.status = "";
    }
    this.onChange();
  }

  get(path, fallback = undefined) {
    let node = this.document;
    for (const key of path) {
      if (node === null || typeof node !== "object" || !(key in node)) return fallback;
      node = node[key];
    }
    return node === undefined ? fallback : node;
  }

  edit(path, value) {
    if (!this.document) return;
    const copy = { ...this.document };
    let node = copy;
    for (const key of path.slice(0, -1)) {
      const next = node[key];
      node[key] = next !== null && typeof next === "object" ? (Array.isArray(next) ? [...next] : { ...next }) : {};
      node = node[key];
    }
    node[path[path.length - 1]] = value;
    this.document = copy;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.save(), SAVE_DELAY_MS);
    this.onChange();
  }

  async save() {
    this.timer = null;
    this.status = "Saving...";
    this.onChange();
    try {
      await api.saveConfig(this.document);
      this.status = "";
    } catch (error) {
      this.status = "Could not save config: " + error.message;
    }
    this.onChange();
  }

  dispose() {
    // A pending save still goes out: the user made the edit.
    if (this.timer) {
      clearTimeout(this.timer);
      this.save();
    }
  }
}
