// A banner that appears because of an action must be seen where the user is looking: on a page
// scrolled down, one drawn at the top would tell of the failure out of sight.
import { useEffect } from "preact/hooks";

// Scrolls the element of `ref` into view, as little as needed, each time `key` becomes another
// shown value (a new error text); nothing while `key` is null or undefined.
export function useScrollIntoViewOnChange(ref, key) {
  useEffect(() => {
    if (key === null || key === undefined) return;
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [ref, key]);
}
