// A value holder that components subscribe to; state lives here, never in the DOM.

import { useEffect, useState } from "preact/hooks";

export class Observable<T> {
  private listeners = new Set<() => void>();
  constructor(private current: T) {}

  get value(): T {
    return this.current;
  }

  set(next: T): void {
    this.current = next;
    this.notify();
  }

  update(fn: (value: T) => T): void {
    this.set(fn(this.current));
  }

  /** Tells subscribers that the held object changed in place. */
  notify(): void {
    for (const fn of [...this.listeners]) fn();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

/** The current value; the component renders again whenever it changes. */
export function useObservable<T>(o: Observable<T>): T {
  const [, setTick] = useState(0);
  useEffect(() => o.subscribe(() => setTick((n) => n + 1)), [o]);
  return o.value;
}
