// The page's side of the command bridge: calls go out as JSON texts and come back matched by
// id; events arrive as JSON texts and go to the handlers listening for their name.

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

// How the texts travel. In the desktop program they cross window events to the bridge
// script that the program puts into the page; tests pass their own.
export interface Transport {
  send(text: string): void;
  onReply(handler: (text: string) => void): void;
  onEvent(handler: (text: string) => void): void;
}

export const CALL_EVENT = "tsn:call";
export const REPLY_EVENT = "tsn:reply";
export const BACKEND_EVENT = "tsn:event";

export function windowTransport(target: EventTarget): Transport {
  const detailOf = (e: Event): string | null => {
    const detail = (e as CustomEvent<unknown>).detail;
    return typeof detail === "string" ? detail : null;
  };
  return {
    send(text) {
      target.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: text }));
    },
    onReply(handler) {
      target.addEventListener(REPLY_EVENT, (e) => {
        const text = detailOf(e);
        if (text !== null) handler(text);
      });
    },
    onEvent(handler) {
      target.addEventListener(BACKEND_EVENT, (e) => {
        const text = detailOf(e);
        if (text !== null) handler(text);
      });
    },
  };
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: string) => void;
}

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

export interface Bridge {
  // Resolves with the command's reply, rejects with the backend's error text unchanged.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Resolves with the operation that stops listening.
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void>;
}

export function createBridge(transport: Transport): Bridge {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<EventHandler>>();

  transport.onReply((text) => {
    const reply = parseObject(text);
    if (reply === null || typeof reply.id !== "number") return;
    const call = pending.get(reply.id);
    if (call === undefined) return;
    pending.delete(reply.id);
    if ("error" in reply) call.reject(String(reply.error));
    else call.resolve(reply.ok ?? null);
  });

  transport.onEvent((text) => {
    const message = parseObject(text);
    if (message === null || typeof message.event !== "string") return;
    const handlers = listeners.get(message.event);
    if (handlers === undefined) return;
    const event: BackendEvent = { event: message.event, payload: message.payload ?? null };
    // A copy, so a handler that stops listening does not disturb this delivery.
    for (const handler of [...handlers]) {
      try {
        handler(event);
      } catch (error) {
        console.error(error);
      }
    }
  });

  return {
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
        transport.send(JSON.stringify({ id, cmd, args }));
      });
    },
    listen<T>(event: string, handler: EventHandler<T>): Promise<() => void> {
      let handlers = listeners.get(event);
      if (handlers === undefined) {
        handlers = new Set();
        listeners.set(event, handlers);
      }
      const entry = handler as EventHandler;
      handlers.add(entry);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(entry);
      });
    },
  };
}
