// The only module that talks to the server: REST calls under /v1, the live event stream with
// automatic reconnection, and the session token. Everything else goes through `server`.

import type {
  Command,
  Device,
  EventPage,
  EventQuery,
  FilterValues,
  Health,
  LoginResponse,
  Plan,
  Segment,
  StoredEvent,
  StreamEvent,
  SupportedCommand,
  User,
} from "./types";

/** An answer other than 2xx; carries the server's error body when it sent one. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly errorType: string,
    readonly detail: string,
    readonly payload: unknown,
  ) {
    super(detail ? `${errorType || status}: ${detail}` : errorType || `HTTP ${status}`);
  }
}

export type StreamStatus = "closed" | "connecting" | "open" | "lost";

type Listener<T> = (value: T) => void;

class Emitter<T> {
  private listeners = new Set<Listener<T>>();
  on(fn: Listener<T>): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  emit(value: T): void {
    for (const fn of [...this.listeners]) fn(value);
  }
}

interface StoredSession {
  token: string;
  expires: string;
}

const kSessionKey = "norvane.session";
// Longest wait for an answer; an alarm reset answers within about 5 s.
const kRequestTimeoutMs = 30000;
// Reconnection waits grow to this bound so a restarting server is found again quickly.
const kMaxReconnectDelayMs = 15000;
// The server never pings; a small message now and then makes a dead connection fail sooner.
const kKeepAliveMs = 25000;
// How far back the journal is read after a loss when no event had been seen on the stream.
const kRefreshSlackSeconds = 120;
const kRefreshPageSize = 500;
const kRefreshMaxPages = 20;

type QueryValue = string | number | boolean | undefined | null | readonly (string | number)[];

function queryString(params: Record<string, QueryValue>): string {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === "") continue;
    if (Array.isArray(value)) {
      for (const v of value) q.append(key, String(v));
    } else {
      q.append(key, String(value));
    }
  }
  const text = q.toString();
  return text ? `?${text}` : "";
}

async function errorFrom(response: Response): Promise<ApiError> {
  const text = await response.text().catch(() => "");
  try {
    const body = JSON.parse(text) as { error_type?: string; message?: string; payload?: unknown };
    if (body && typeof body === "object" && typeof body.error_type === "string") {
      return new ApiError(response.status, body.error_type, body.message ?? "", body.payload ?? null);
    }
  } catch {
    // Not JSON: the plain text is the detail.
  }
  return new ApiError(response.status, "", text.trim(), null);
}

interface RequestOptions {
  query?: Record<string, QueryValue>;
  body?: unknown;
  form?: FormData;
  /** Text answer instead of JSON. */
  text?: boolean;
  /** Binary answer (images). */
  blob?: boolean;
  /** No session needed (log-in, version, health). */
  anonymous?: boolean;
}

export class EventStream {
  readonly status = new Emitter<StreamStatus>();
  readonly events = new Emitter<StreamEvent>();
  /** Journal events stored while the stream was down, oldest first. */
  readonly missed = new Emitter<StoredEvent[]>();

  private socket: WebSocket | null = null;
  private current: StreamStatus = "closed";
  private wanted = false;
  private attempts = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private keepAliveTimer: ReturnType<typeof setInterval> | null = null;
  private lastEventSeconds = 0;
  private openedAtSeconds = 0;
  private lostAtSeconds = 0;
  private wasLost = false;

  constructor(private readonly server: Server) {}

  get state(): StreamStatus {
    return this.current;
  }

  start(): void {
    if (this.wanted) return;
    this.wanted = true;
    this.attempts = 0;
    this.wasLost = false;
    this.lastEventSeconds = this.openedAtSeconds = this.lostAtSeconds = 0;
    this.connect();
  }

  stop(): void {
    this.wanted = false;
    this.clearTimers();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onclose = null;
      socket.close();
    }
    this.setStatus("closed");
  }

  private setStatus(s: StreamStatus): void {
    if (s === this.current) return;
    this.current = s;
    this.status.emit(s);
  }

  private clearTimers(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    if (this.keepAliveTimer !== null) clearInterval(this.keepAliveTimer);
    this.retryTimer = null;
    this.keepAliveTimer = null;
  }

  private connect(): void {
    const token = this.server.token;
    if (!this.wanted || !token) return;
    if (!this.wasLost) this.setStatus("connecting");
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/v1/ws/events/${encodeURIComponent(token)}`);
    this.socket = socket;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      this.attempts = 0;
      const recovering = this.wasLost;
      this.wasLost = false;
      this.setStatus("open");
      this.keepAliveTimer = setInterval(() => {
        if (socket.readyState === WebSocket.OPEN) socket.send("ping");
      }, kKeepAliveMs);
      if (recovering) void this.refreshMissed();
      else this.openedAtSeconds = Math.floor(Date.now() / 1000);
    };
    socket.onmessage = (message) => {
      if (socket !== this.socket || typeof message.data !== "string") return;
      // The server ends each message with a line feed; one frame may hold one event.
      for (const line of message.data.split("\n")) {
        if (!line.trim()) continue;
        let event: StreamEvent;
        try {
          event = JSON.parse(line) as StreamEvent;
        } catch {
          continue;
        }
        const t = Date.parse(event.time);
        if (!Number.isNaN(t)) this.lastEventSeconds = Math.max(this.lastEventSeconds, Math.floor(t / 1000));
        this.events.emit(event);
      }
    };
    socket.onclose = () => {
      if (socket !== this.socket) return;
      this.socket = null;
      this.clearTimers();
      if (!this.wanted) return;
      if (!this.wasLost) this.lostAtSeconds = Math.floor(Date.now() / 1000);
      this.wasLost = true;
      this.setStatus("lost");
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    const delay = Math.min(kMaxReconnectDelayMs, 1000 * 2 ** Math.min(this.attempts, 4));
    this.attempts += 1;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.reconnect();
    }, delay);
  }

  private async reconnect(): Promise<void> {
    if (!this.wanted) return;
    // A browser cannot see why an upgrade failed: ask the REST side whether the session still
    // holds, so an expired session ends in the log-in screen instead of endless retries.
    try {
      await this.server.currentUser();
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) return; // the server has ended the session
      if (this.wanted) this.scheduleReconnect();
      return;
    }
    this.connect();
  }

  /** Reads the journal from the last event seen on; without one, from a little before the
   *  connection was opened or lost (browser and server clocks may differ a little). */
  private async refreshMissed(): Promise<void> {
    const begin = this.lastEventSeconds
      ? this.lastEventSeconds - 1
      : Math.max(0, (this.openedAtSeconds || this.lostAtSeconds || Math.floor(Date.now() / 1000)) - kRefreshSlackSeconds);
    const found: StoredEvent[] = [];
    try {
      for (let page = 1; page <= kRefreshMaxPages; page++) {
        const answer = await this.server.events({ begin, page, limit: kRefreshPageSize, order: "stamp", order_type: "ASC" });
        const events = answer.events ?? [];
        found.push(...events);
        if (events.length < kRefreshPageSize || page * kRefreshPageSize >= answer.count) break;
      }
    } catch {
      // The stream is back; what could not be read is still in the journal screen.
    }
    this.openedAtSeconds = Math.floor(Date.now() / 1000);
    if (found.length > 0) this.missed.emit(found);
  }
}

export class Server {
  /** Fired when the server no longer accepts the session; the text is for the log-in screen. */
  readonly sessionEnded = new Emitter<string>();
  readonly stream = new EventStream(this);
  private session: StoredSession | null = null;
  private expiryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    try {
      const raw = sessionStorage.getItem(kSessionKey);
      if (raw) this.session = JSON.parse(raw) as StoredSession;
    } catch {
      this.session = null;
    }
    if (this.session && Date.parse(this.session.expires) <= Date.now()) this.dropSession();
    this.armExpiry();
  }

  get token(): string | null {
    return this.session?.token ?? null;
  }

  async login(username: string, password: string): Promise<void> {
    const answer = await this.request<LoginResponse>("POST", "/v1/login", { body: { username, password }, anonymous: true });
    this.session = { token: answer.token, expires: answer.expires };
    sessionStorage.setItem(kSessionKey, JSON.stringify(this.session));
    this.armExpiry();
  }

  /** Drops the token; the server keeps no log-out, the session simply goes unused. */
  logout(): void {
    this.stream.stop();
    this.dropSession();
  }

  private dropSession(): void {
    this.session = null;
    sessionStorage.removeItem(kSessionKey);
    if (this.expiryTimer !== null) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
  }

  private armExpiry(): void {
    if (this.expiryTimer !== null) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
    if (!this.session) return;
    const left = Date.parse(this.session.expires) - Date.now();
    // Timers overflow past about 24.8 days; such a session is checked by the server anyway.
    if (Number.isNaN(left) || left > 2 ** 31 - 1) return;
    this.expiryTimer = setTimeout(() => this.endSession("Your session has expired. Please log in again."), Math.max(0, left));
  }

  private endSession(message: string): void {
    if (!this.session) return;
    this.stream.stop();
    this.dropSession();
    this.sessionEnded.emit(message);
  }

  private async request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = {};
    if (!options.anonymous) {
      if (!this.session) throw new ApiError(401, "unauthorized", "", null);
      headers["Authorization"] = `Bearer ${this.session.token}`;
    }
    let body: BodyInit | undefined;
    if (options.form) {
      body = options.form;
    } else if (options.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(options.body);
    }
    const url = path + queryString(options.query ?? {});
    let response: Response;
    try {
      // A request the server never answers must not leave the screen waiting forever; uploads
      // (update archives, plan images) may take longer on slow links and keep no bound.
      const signal = options.form ? undefined : AbortSignal.timeout(kRequestTimeoutMs);
      response = await fetch(url, { method, headers, body, cache: "no-store", signal });
    } catch (e) {
      if (e instanceof DOMException && e.name === "TimeoutError") {
        throw new ApiError(0, "network_error", "the server did not answer in time", null);
      }
      throw new ApiError(0, "network_error", "the server cannot be reached", null);
    }
    if (!response.ok) {
      const error = await errorFrom(response);
      if (response.status === 401 && !options.anonymous) {
        this.endSession("Your session has ended. Please log in again.");
      }
      throw error;
    }
    if (response.status === 204) return undefined as T;
    if (options.text) return (await response.text()) as T;
    if (options.blob) return (await response.blob()) as T;
    const text = await response.text();
    return (text ? JSON.parse(text) : null) as T;
  }

  // Service
  version(): Promise<string> {
    return this.request<string>("GET", "/version", { anonymous: true, text: true });
  }
  health(): Promise<Health> {
    return this.request<Health>("GET", "/health", { anonymous: true });
  }

  // Users
  currentUser(): Promise<User> {
    return this.request<User>("GET", "/v1/users/token");
  }
  users(): Promise<User[] | null> {
    return this.request<User[] | null>("GET", "/v1/users");
  }
  createUser(user: Omit<User, "id">): Promise<User> {
    return this.request<User>("PUT", "/v1/users", { body: user });
  }
  updateUser(user: User): Promise<User> {
    return this.request<User>("POST", "/v1/users", { body: user });
  }
  deleteUser(id: string): Promise<void> {
    return this.request<void>("DELETE", `/v1/users/id/${encodeURIComponent(id)}`);
  }

  // Devices
  devices(): Promise<Device[] | null> {
    return this.request<Device[] | null>("GET", "/v1/devices/");
  }
  device(id: number): Promise<Device> {
    return this.request<Device>("GET", `/v1/devices/${id}`);
  }
  /** Adds (id 0) or updates a device; the body is the flat device document of its kind. */
  saveDevice(type: string, device: Record<string, unknown>): Promise<Device> {
    return this.request<Device>("POST", `/v1/devices/${encodeURIComponent(type)}`, { body: device });
  }
  deleteDevice(id: number): Promise<void> {
    return this.request<void>("DELETE", `/v1/devices/${id}`);
  }
  reloadSubdevices(id: number): Promise<Device> {
    return this.request<Device>("GET", `/v1/devices/${id}/subdevices/reload`);
  }
  setServiceMode(id: number, enabled: boolean): Promise<Device> {
    return this.request<Device>("GET", `/v1/devices/${id}/service`, { query: { enabled } });
  }
  /** Waits for the device to report normal; 506 and 508 tell how it failed. */
  resetDeviceAlarm(id: number): Promise<Device> {
    return this.request<Device>("GET", `/v1/devices/${id}/alarms/deactivate`);
  }
  performAction(id: number, action: string): Promise<{ status: string }> {
    return this.request<{ status: string }>("POST", `/v1/devices/${id}/command/perform`, { body: { action } });
  }
  forceMonitoring(): Promise<void> {
    return this.request<void>("POST", "/v1/monitoring/force");
  }

  // Events
  events(query: EventQuery): Promise<EventPage> {
    return this.request<EventPage>("GET", "/v1/events/new/all", { query: { ...query } });
  }
  filterValues(): Promise<FilterValues> {
    return this.request<FilterValues>("GET", "/v1/events/filter/values");
  }
  acknowledgeEvent(id: number): Promise<void> {
    return this.request<void>("POST", `/v1/events/processed/${id}`);
  }
  deleteEvent(id: number): Promise<void> {
    return this.request<void>("DELETE", `/v1/events/remove/${id}`);
  }

  // Segments
  segments(): Promise<Segment[] | null> {
    return this.request<Segment[] | null>("GET", "/v1/segments/all");
  }
  saveSegment(segment: Segment): Promise<Segment> {
    return this.request<Segment>("POST", "/v1/segments/add", { body: segment });
  }
  deleteSegment(id: number): Promise<void> {
    return this.request<void>("DELETE", `/v1/segments/remove/${id}`);
  }
  /** Waits for the segment to turn normal; 506 and 508 tell how it failed. */
  resetSegmentAlarm(id: number): Promise<void> {
    return this.request<void>("GET", `/v1/segments/${id}/alarms/deactivate`);
  }

  // Plans
  plans(): Promise<Plan[] | null> {
    return this.request<Plan[] | null>("GET", "/v1/plans/all");
  }
  savePlan(plan: Plan): Promise<Plan> {
    return this.request<Plan>("POST", "/v1/plans/add", { body: plan });
  }
  deletePlan(id: number): Promise<void> {
    return this.request<void>("DELETE", `/v1/plans/remove/${id}`);
  }
  deletePlanObject(id: number): Promise<void> {
    return this.request<void>("DELETE", `/v1/plans/objects/remove/${id}`);
  }
  uploadPlanBackground(planId: number, file: File): Promise<void> {
    const form = new FormData();
    form.append("background", file, file.name);
    return this.request<void>("POST", `/v1/plans/images/upload/${planId}`, { form });
  }
  /** The background image; it sits behind the session check, so an <img> cannot load it itself. */
  planImage(filename: string): Promise<Blob> {
    return this.request<Blob>("GET", `/v1/plans/images/get/${encodeURIComponent(filename)}`, { blob: true });
  }

  // Rule commands
  commands(): Promise<Command[] | null> {
    return this.request<Command[] | null>("GET", "/v1/commands");
  }
  saveCommand(command: Command): Promise<Command> {
    return command.id
      ? this.request<Command>("PUT", `/v1/commands/${encodeURIComponent(command.id)}`, { body: command })
      : this.request<Command>("POST", "/v1/commands", { body: command });
  }
  deleteCommand(id: string): Promise<void> {
    return this.request<void>("DELETE", `/v1/commands/${encodeURIComponent(id)}`);
  }
  toggleCommand(id: string): Promise<Command> {
    return this.request<Command>("GET", `/v1/commands/${encodeURIComponent(id)}/change_state`);
  }
  availableCommands(): Promise<Record<string, SupportedCommand[]> | null> {
    return this.request<Record<string, SupportedCommand[]> | null>("GET", "/v1/commands/list/available");
  }
}

export const server = new Server();
