// Small movements that help the eye follow changes; all of them stand still when the user
// asks the system for reduced motion.
export const easeOut = "cubic-bezier(0.2, 0.8, 0.2, 1)";

export function reducedMotion(): boolean {
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

const targets = new WeakMap<Element, number>();

export function countUp(
  node: Element,
  value: number,
  format: (n: number) => string,
  duration = 600,
): void {
  const last = targets.get(node) ?? 0;
  if (value === last || reducedMotion()) {
    targets.set(node, value);
    node.textContent = format(value);
    return;
  }
  targets.set(node, value);
  const start = performance.now();
  const frame = (now: number): void => {
    if (targets.get(node) !== value) return;
    const c = Math.min(1, Math.max(0, (now - start) / duration));
    node.textContent = format(Math.round(last + (value - last) * (1 - (1 - c) ** 3)));
    if (c < 1) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  // Frames stop in a hidden window; the last figure must still be right.
  setTimeout(() => {
    if (targets.get(node) === value) node.textContent = format(value);
  }, duration + 120);
}

// `fade` false: the elements only rise, and are never held invisible. A web view that runs
// no animation frame until something moves over it (an idle window under some compositors)
// would otherwise keep them blank.
export function stagger(elements: Element[], delay = 28, max = 12, lift = 8, fade = true): void {
  if (reducedMotion()) return;
  elements.forEach((element, i) => {
    element.animate(
      fade
        ? [
            { opacity: 0, transform: `translateY(${lift}px)` },
            { opacity: 1, transform: "none" },
          ]
        : [{ transform: `translateY(${lift}px)` }, { transform: "none" }],
      { duration: 360, easing: easeOut, delay: Math.min(i, max) * delay, fill: "backwards" },
    );
  });
}

// Settles once the element is fully in: at once when motion is reduced, never for a fade that
// was cancelled.
export function fadeIn(element: Element, duration = 180): Promise<void> {
  if (reducedMotion()) return Promise.resolve();
  const run = element.animate([{ opacity: 0 }, { opacity: 1 }], { duration, easing: "ease-out" });
  return new Promise((resolve) => {
    run.onfinish = () => resolve();
  });
}

export function fadeOut(element: Element, duration = 160): Promise<void> {
  if (reducedMotion()) {
    element.remove();
    return Promise.resolve();
  }
  const run = element.animate(
    [
      { opacity: 1, transform: "none" },
      { opacity: 0, transform: "translateY(4px)" },
    ],
    { duration, easing: "ease-in", fill: "forwards" },
  );
  // Frames stop in a hidden or starved window, and an animation that never finishes must not
  // leave a closed sheet covering the page.
  const late = new Promise<void>((done) => setTimeout(done, duration + 250));
  return Promise.race([run.finished.then(() => {}, () => {}), late]).then(() => element.remove());
}
