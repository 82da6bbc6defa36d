// Texts and colour classes shared by the screens.

import type { Device } from "../api/types";
import { ancestorsOf, findDevice, findSegment } from "../devices/store";
import type { AlarmEvent } from "../alarms/model";
import { isZeroTime, parseTime } from "../alarms/model";

const kStateLabels: Record<string, string> = {
  alarm: "Alarm",
  block_opened: "Housing opened",
  error: "Malfunction",
  missed: "Missing",
  device_unavailable: "Unreachable",
  alarms_disabled: "Alarms disabled",
  normal: "Normal",
  deactivated: "Deactivated",
  service_mode: "Service mode",
  unknown: "Unknown",
};

export const kDeviceStates = Object.keys(kStateLabels);

export function stateLabel(state: string): string {
  return kStateLabels[state] ?? (state || "—");
}

/** The colour class of a state: alarm, fault, ok, service or unknown. */
export function stateClass(state: string): string {
  switch (state) {
    case "alarm":
    case "block_opened":
      return "st-alarm";
    case "error":
    case "missed":
    case "device_unavailable":
      return "st-fault";
    case "normal":
      return "st-ok";
    case "alarms_disabled":
    case "deactivated":
    case "service_mode":
      return "st-service";
    default:
      return "st-unknown";
  }
}

const pad = (n: number) => String(n).padStart(2, "0");

export function formatTime(ms: number): string {
  if (Number.isNaN(ms)) return "—";
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** The time alone for today, with the date otherwise. */
export function formatShortTime(ms: number, now = Date.now()): string {
  const full = formatTime(ms);
  return full.slice(0, 10) === formatTime(now).slice(0, 10) ? full.slice(11) : full;
}

export function formatTimeText(text: string | undefined): string {
  return !text || isZeroTime(text) ? "" : formatTime(parseTime(text));
}

const kTypeLabels: Record<string, string> = {
  icmp: "Network host",
  q5: "Q5 controller",
  q5_circle: "Circle",
  q5_device_port: "Port",
  q5_circle_device: "Circle device",
};

export function deviceTypeLabel(type: string): string {
  if (kTypeLabels[type]) return kTypeLabels[type]!;
  const model = /^q5_circle_device_(\w+)$/.exec(type);
  if (model) return `Circle device ${model[1]!.toUpperCase()}`;
  const port = /^q5_(\w+)_port$/.exec(type);
  if (port) return `${port[1]!.toUpperCase()} port`;
  return type;
}

export function deviceName(d: Device): string {
  return d.description || `${deviceTypeLabel(d.device_type)} ${d.device_internal_addr || d.id}`;
}

/** A readable name for what an event is about, from what the console knows of it. */
export function eventObjectName(e: AlarmEvent): string {
  if (e.objectType === "segment") {
    return e.segmentName || findSegment(e.objectId)?.name || `Segment ${e.objectId}`;
  }
  const d = findDevice(e.objectId) ?? (e.object as Device | null);
  if (d && typeof d === "object" && typeof d.id === "number") return deviceName(d);
  const p = e.params;
  return p?.q5_port_device_name || p?.q5_device_name || p?.device_addr || `Device ${e.objectId}`;
}

/** Where the device sits: its controller or host address and its place in the tree. */
export function eventObjectPlace(e: AlarmEvent): string {
  if (e.objectType === "segment") return "Segment";
  const d = findDevice(e.objectId);
  const parts: string[] = [];
  if (d && d.main_parent_id && d.main_parent_id !== d.id) parts.push(d.main_device_description || `device ${d.main_parent_id}`);
  const p = e.params;
  if (p?.q5_circle_id) parts.push(`circle ${p.q5_circle_id}`);
  if (p?.q5_device_id) parts.push(`device ${p.q5_device_id}`);
  if (p?.q5_port_id) parts.push(`port ${p.q5_port_id}`);
  if (!p?.q5_circle_id && d?.device_internal_addr) parts.push(`at ${d.device_internal_addr}`);
  if (parts.length === 0 && (p?.device_addr || d?.addr)) parts.push(String(p?.device_addr || d?.addr));
  if (parts.length === 0 && d) parts.push(deviceTypeLabel(d.device_type));
  return parts.join(" · ");
}

/** Every device of the trees, depth first, labelled with its path for pickers. */
export function devicePickList(trees: Device[], only?: (d: Device) => boolean): [number, string][] {
  const out: [number, string][] = [];
  const walk = (d: Device) => {
    if (!only || only(d)) out.push([d.id, [...ancestorsOf(d.id), d].map(deviceName).join(" › ")]);
    (d.subdevices ?? []).forEach(walk);
  };
  trees.forEach(walk);
  return out;
}
