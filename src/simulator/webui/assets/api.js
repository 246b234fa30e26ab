// Every call the UI makes to its device, all same-origin. A failing call shows its fixed message,
// never the device's own text.
export const UNREACHABLE = "KorvResponder could not be reached. Check that it is running, then try again.";

export const MESSAGES = {
  identity: "Could not load the node identity. Please try again.",
  config: "Could not load the current configuration. Please try again.",
  saveConfig: "Could not save the configuration. Please try again.",
  devices: "Could not load the device list. Please try again.",
  sensors: "Could not load sensor data. Please try again.",
  sensorOverride: "Could not update the sensor override. Please try again.",
  identify: "Could not update Identify for this device. Please try again.",
  label: "Could not rename this device. Please try again.",
  personality: "Could not change this device's DMX mode. Please try again.",
  devicePids: "Could not update RDM PIDs for this device. Please try again.",
  version: "Could not load version information.",
  runtime: "Could not load runtime status. Please try again.",
  commands: "Could not load the RDM command log. Please try again.",
  protocol: "Could not update this protocol. Please try again.",
  wire: "Could not update wire timing settings. Please try again.",
};

export class ApiError extends Error {}

async function call(method, path, body, failure, { text = false } = {}) {
  const options = { method, headers: {}, cache: "no-store" };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch {
    throw new ApiError(UNREACHABLE);
  }
  if (!response.ok) throw new ApiError(failure);
  try {
    const raw = await response.text();
    return text ? raw : JSON.parse(raw);
  } catch {
    throw new ApiError(failure);
  }
}

export const api = {
  identity: () => call("GET", "/api/artnet/identity", undefined, MESSAGES.identity),
  async config() {
    const raw = await call("GET", "/api/config/raw", undefined, MESSAGES.config, { text: true });
    let document;
    try {
      document = JSON.parse(raw);
    } catch {
      throw new ApiError(MESSAGES.config);
    }
    if (document === null || typeof document !== "object" || Array.isArray(document)) throw new ApiError(MESSAGES.config);
    return document;
  },
  saveConfig: (document) => call("PUT", "/api/config/raw", document, MESSAGES.saveConfig),
  devices: () => call("GET", "/api/devices", undefined, MESSAGES.devices),
  sensors: () => call("GET", "/api/sensors", undefined, MESSAGES.sensors),
  sensorOverride: (device_id, sensor, value) =>
    call("PUT", "/api/sensors/override", { device_id, sensor, value }, MESSAGES.sensorOverride),
  identify: (device_id, identify) => call("PUT", "/api/devices/identify", { device_id, identify }, MESSAGES.identify),
  label: (device_id, device_label) => call("PUT", "/api/devices/label", { device_id, device_label }, MESSAGES.label),
  personality: (device_id, personality) =>
    call("PUT", "/api/devices/personality", { device_id, personality }, MESSAGES.personality),
  devicePids: (device_id, disabled_pids) =>
    call("PUT", "/api/devices/rdm-pids", { device_id, disabled_pids }, MESSAGES.devicePids),
  version: () => call("GET", "/api/version", undefined, MESSAGES.version),
  runtime: () => call("GET", "/api/runtime", undefined, MESSAGES.runtime),
  commands: () => call("GET", "/api/runtime/last-commands", undefined, MESSAGES.commands),
  protocol: (id, enabled) => call("PUT", "/api/runtime/protocols/" + id, { enabled }, MESSAGES.protocol),
  wire: (change) => call("PUT", "/api/runtime/wire", change, MESSAGES.wire),
};
