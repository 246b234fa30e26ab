// How the UI writes UIDs, PIDs, sensor values, ages and universes.
const hex = (value, digits) => Number(value).toString(16).toUpperCase().padStart(digits, "0");

export const uidText = (uid) => hex(uid.manufacturer, 4) + ":" + hex(uid.device_id, 8);
export const pidText = (pid) => "0x" + hex(pid, 4);

// The PIDs a PID panel lists, in this order.
export const PID_TABLE = [
  [0x0020, "QUEUED_MESSAGE", "E1.20"], [0x0050, "SUPPORTED_PARAMETERS", "E1.20"], [0x0060, "DEVICE_INFO", "E1.20"],
  [0x0080, "DEVICE_MODEL_DESCRIPTION", "E1.20"], [0x0081, "MANUFACTURER_LABEL", "E1.20"],
  [0x0082, "DEVICE_LABEL", "E1.20"], [0x00c0, "SOFTWARE_VERSION_LABEL", "E1.20"], [0x00e0, "DMX_PERSONALITY", "E1.20"],
  [0x00f0, "DMX_START_ADDRESS", "E1.20"], [0x0200, "SENSOR_DEFINITION", "E1.20"], [0x0201, "SENSOR_VALUE", "E1.20"],
  [0x0202, "RECORD_SENSORS", "E1.20"], [0x1000, "IDENTIFY_DEVICE", "E1.20"], [0x1200, "FTC_INITIATE", "E1.37-4"],
  [0x1201, "FTC_TRANSFER_UPLOAD", "E1.37-4"], [0x1202, "FTC_COMMIT", "E1.37-4"], [0x1203, "FTC_CANCEL", "E1.37-4"],
  [0x1204, "FTC_FILELIST", "E1.37-4"], [0x1205, "FTC_TRANSFER_DOWNLOAD", "E1.37-4"],
].map(([pid, name, standard]) => ({ pid, name, standard }));

const PREFIX_EXPONENT = { 0: 0 };
[-1, -2, -3, -6, -9, -12, -15, -18, -21, -24].forEach((e, i) => { PREFIX_EXPONENT[i + 1] = e; });
[1, 2, 3, 6, 9, 12, 15, 18, 21, 24].forEach((e, i) => { PREFIX_EXPONENT[i + 17] = e; });
const UNIT_SYMBOLS = ["", "°C", "V DC", "V AC peak", "V AC RMS", "A DC", "A AC peak", "A AC RMS", "Hz", "Ω", "W", "kg",
  "m", "m²", "m³", "kg/m³", "m/s", "m/s²", "N", "J", "Pa", "s", "°", "sr", "cd", "lm", "lx", "IRE", "B"];

export function sensorValue(value, unit, prefix) {
  if (value === undefined || value === null) return "-";
  const exponent = PREFIX_EXPONENT[prefix];
  const symbol = UNIT_SYMBOLS[unit];
  if (exponent === undefined || symbol === undefined) return value + " (raw; unit or scale unknown)";
  const scaled = Number((value * Math.pow(10, exponent)).toPrecision(12));
  return symbol ? scaled + " " + symbol : String(scaled);
}

export function age(timestampMs, nowMs = Date.now()) {
  const minutes = Math.floor((nowMs - timestampMs) / 60000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return minutes + "m ago";
  if (minutes < 1440) return Math.floor(minutes / 60) + "h ago";
  return Math.floor(minutes / 1440) + "d ago";
}

// A typed universe: digits only, clamped to 0…15 inside a Net/Sub-Net, else to a whole Port-Address.
export function clampUniverse(text, net, subnet) {
  const digits = String(text).replace(/[^0-9]/g, "");
  const value = digits === "" ? 0 : Number(digits);
  const limit = Number(net) !== 0 || Number(subnet) !== 0 ? 15 : 32767;
  return Math.min(Math.max(value, 0), limit);
}

export const capitalise = (text) => (text ? text[0].toUpperCase() + text.slice(1) : "");
