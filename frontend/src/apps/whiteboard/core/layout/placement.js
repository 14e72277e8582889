// Placing a block of new elements on a board so that it keeps clear of
// what is there. Boxes are [minX, minY, maxX, maxY].
import { round2 } from "../geometry/math.js";

export const AUTO_GAP = 120;
export const NEAR_GAP = 80;
export const CLEARANCE = 20;
export const MAX_SHIFTS = 1000;
export const FRAME_PADDING = 40;

export class PlacementError extends Error {}

function collides(b, o) {
  const gx = Math.max(o[0] - b[2], b[0] - o[2]);
  const gy = Math.max(o[1] - b[3], b[1] - o[3]);
  return gx < CLEARANCE && gy < CLEARANCE;
}

function moved(b, dx, dy) {
  return [b[0] + dx, b[1] + dy, b[2] + dx, b[3] + dy];
}

// Shifts the block from its start offset in a direction until it collides
// with none of the obstacles; answers the offset, rounded.
export function shiftUntilClear(block, obstacles, dx, dy, direction) {
  for (let i = 0; i <= MAX_SHIFTS; i++) {
    const b = moved(block, dx, dy);
    const hits = obstacles.filter((o) => collides(b, o));
    if (hits.length === 0) return { dx: round2(dx), dy: round2(dy) };
    if (i === MAX_SHIFTS) break;
    const step = CLEARANCE + 1;
    if (direction === "right") dx += Math.max(...hits.map((o) => o[2])) + step - b[0];
    else if (direction === "left") dx += Math.min(...hits.map((o) => o[0])) - step - b[2];
    else if (direction === "down") dy += Math.max(...hits.map((o) => o[3])) + step - b[1];
    else dy += Math.min(...hits.map((o) => o[1])) - step - b[3];
  }
  throw new PlacementError("No free space found for the new elements");
}

function contentBox(obstacles) {
  return obstacles.reduce((a, o) => [Math.min(a[0], o[0]), Math.min(a[1], o[1]), Math.max(a[2], o[2]), Math.max(a[3], o[3])],
    [Infinity, Infinity, -Infinity, -Infinity]);
}

function auto(block, obstacles) {
  if (obstacles.length === 0) return { dx: round2(-block[0]), dy: round2(-block[1]) };
  const c = contentBox(obstacles);
  return shiftUntilClear(block, obstacles, c[2] + AUTO_GAP - block[0], c[1] - block[1], "right");
}

// The offset that places the block: mode "absolute", "auto", "near" (with
// anchor box, side and gap), "inside-frame" (frame record and its
// children's boxes; answers the frame's grown size too) or "viewport".
export function placeBlock(block, p) {
  const w = block[2] - block[0];
  const h = block[3] - block[1];
  switch (p.mode) {
    case "absolute":
      return { dx: 0, dy: 0 };
    case "near": {
      if (!p.anchorBox) throw new PlacementError(`Unknown anchor element '${p.anchorId}'`);
      const a = p.anchorBox;
      const gap = p.gap ?? NEAR_GAP;
      const side = p.side ?? "right";
      const start = {
        right: [a[2] + gap, a[1], "right"],
        below: [a[0], a[3] + gap, "down"],
        left: [a[0] - gap - w, a[1], "left"],
        above: [a[0], a[1] - gap - h, "up"],
      }[side];
      return shiftUntilClear(block, p.obstacles, start[0] - block[0], start[1] - block[1], start[2]);
    }
    case "inside-frame": {
      const f = p.frame;
      if (!f || f.type !== "frame") throw new PlacementError(`Element '${p.anchorId}' is not a frame`);
      const off = shiftUntilClear(block, p.obstacles, f.x + FRAME_PADDING - block[0], f.y + FRAME_PADDING - block[1], "down");
      const b = moved(block, off.dx, off.dy);
      const width = Math.max(f.width, round2(b[2] + FRAME_PADDING - f.x));
      const height = Math.max(f.height, round2(b[3] + FRAME_PADDING - f.y));
      return { ...off, frameSize: { width, height } };
    }
    case "viewport": {
      const v = p.viewport;
      if (!v) return auto(block, p.obstacles);
      const cx = v.x + v.width / 2 - w / 2;
      const cy = v.y + v.height / 2 - h / 2;
      return shiftUntilClear(block, p.obstacles, cx - block[0], cy - block[1], "right");
    }
    default:
      return auto(block, p.obstacles);
  }
}
