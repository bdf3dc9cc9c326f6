// Repeating a page's refresh while it matters, without overlapping calls.
import { useEffect, useRef } from "preact/hooks";

// Calls `action` every `delayMs` while `active`, each wait starting when the previous call has answered.
export function usePoll(action, delayMs, active) {
  const saved = useRef(action);
  saved.current = action;
  useEffect(() => {
    if (!active || !delayMs) return undefined;
    let timer = null;
    let gone = false;
    const tick = async () => {
      await saved.current();
      if (!gone) timer = setTimeout(tick, delayMs);
    };
    timer = setTimeout(tick, delayMs);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [active, delayMs]);
}
