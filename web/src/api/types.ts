// The JSON records of the REST interface and the event stream, as the server writes them.

export type EventCategory = "alarm" | "malfunction" | "message";
export type EventType = "Device state" | "Segment state";

export interface SupportedCommand {
  name: string;
  human_name: string;
  description: string;
}

/** A device document: the common keys plus the kind's own parameters side by side. */
export interface Device {
  id: number;
  description: string;
  connection_timeout: number;
  device_type: string;
  subdevices?: Device[];
  last_state: string;
  state_description: string;
  alarm_active: boolean;
  main_parent_id: number;
  main_device_description: string;
  device_internal_addr: string;
  service_mode: boolean;
  alarms_disabled: boolean;
  parentID?: number;
  controllable: boolean;
  supported_commands?: SupportedCommand[];
  updated_at: string;
  created_at: string;
  last_state_at: string;
  // Kind parameters (present for the kinds that have them).
  addr?: string;
  username?: string;
  password?: string;
  retries_count?: number;
  timeout?: number;
  exists_in_schema?: boolean;
  device_finding?: boolean;
  [key: string]: unknown;
}

export interface DeviceEventParams {
  device_type?: string;
  device_addr?: string;
  q5_device_name?: string;
  q5_circle_id?: string;
  q5_device_id?: string;
  q5_device_type?: string;
  q5_port_id?: string;
  q5_port_device_name?: string;
}

/** An event as the journal stores it (device and segment events share the base keys). */
export interface StoredEvent {
  id: number;
  uuid: string;
  timestamp: string;
  message: string;
  type: EventType | string;
  processed: boolean;
  processed_at: string;
  state: string;
  device_id?: number;
  segment_id?: number;
  segment_name?: string;
  device_params: DeviceEventParams | null;
}

/** One message of the live stream. */
export interface StreamEvent {
  id: string;
  time: string;
  type: EventType | string;
  state: string;
  message: string;
  object_type: "device" | "segment" | string;
  object_id: number;
  object: unknown;
  category: EventCategory | string;
}

export interface EventPage {
  events: StoredEvent[] | null;
  page_number: number;
  count: number;
}

export interface FilterValues {
  segment_name: string[] | null;
  device_addr: string[] | null;
  circle_id: string[] | null;
  q5_device_type: string[] | null;
  q5_device_id: string[] | null;
  q5_device_port_id: string[] | null;
  q5_device_name: string[] | null;
  q5_device_port_name: string[] | null;
}

export interface Segment {
  id: number;
  state: string;
  name: string;
  description: string;
  devices_ids: number[] | null;
  devices?: Device[] | null;
  updated_at?: string;
  created_at?: string;
  last_state_at?: string;
}

export interface AccessConfig {
  group?: string;
  allowed_device_ids: number[] | null;
  allowed_segment_ids: number[] | null;
}

export interface User {
  id: string;
  username: string;
  name: string;
  surname: string;
  patronymic: string;
  password?: string;
  enabled: boolean;
  hidden: boolean;
  access?: AccessConfig | null;
  created_at?: string;
  updated_at?: string;
}

export interface LoginResponse {
  token: string;
  expires: string;
}

export interface Condition {
  object_type: "device" | "segment" | string;
  object_id: number;
  condition_state: string;
}

export interface RuleAction {
  device_id: number;
  action: string;
}

export interface Command {
  id: string;
  enabled: boolean;
  name: string;
  description: string;
  expressions: Condition[][][] | null;
  actions: RuleAction[] | null;
  created_at?: string;
  updated_at?: string;
}

export interface HealthEntry {
  status: boolean;
  error_description?: string;
}

export type Health = Record<string, HealthEntry>;

/** The query of the paged journal; lists are sent as repeated parameters. */
export interface EventQuery {
  begin?: number;
  end?: number;
  page: number;
  limit: number;
  order?: string;
  order_type?: "ASC" | "DESC";
  event_type?: string[];
  event_state?: string[];
  processed?: boolean;
  segment_name?: string[];
  device_addr?: string[];
  circle_id?: string[];
  q5_device_name?: string[];
  q5_device_id?: string[];
  q5_device_port_id?: string[];
  q5_device_type?: string[];
  q5_device_port_name?: string[];
}

export interface PlanBackground {
  filename: string;
  original_name: string;
  width: number;
  height: number;
  added_at?: string;
}

/** Where the console places an object: fractions of the background's width and height. */
export interface PlanObjectParams {
  x?: number;
  y?: number;
  [key: string]: unknown;
}

export interface PlanObject {
  id: number;
  name: string;
  type: "device" | "segment" | "teleport" | string;
  obj_id: number;
  object?: unknown;
  visual_type: string;
  params: PlanObjectParams | null;
  created_at?: string;
  updated_at?: string;
}

export interface Plan {
  id: number;
  name: string;
  description: string;
  background: PlanBackground | null;
  objects: PlanObject[] | null;
  created_at?: string;
  updated_at?: string;
}
