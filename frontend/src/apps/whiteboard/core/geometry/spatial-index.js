// A grid index of element boxes for box queries.
import { boxesTouch } from "./math.js";

export const MAX_CELLS = 4096;

export class SpatialIndex {
  constructor(cellSize = 512) {
    this.cellSize = cellSize;
    this.cells = new Map();
    this.boxes = new Map();
    this.overflow = new Set();
  }
  range(box) {
    const s = this.cellSize;
    return [Math.floor(box[0] / s), Math.floor(box[1] / s), Math.floor(box[2] / s), Math.floor(box[3] / s)];
  }
  static cellCount([cx1, cy1, cx2, cy2]) {
    return (cx2 - cx1 + 1) * (cy2 - cy1 + 1);
  }
  insert(id, box) {
    this.remove(id);
    this.boxes.set(id, box);
    const r = this.range(box);
    if (SpatialIndex.cellCount(r) > MAX_CELLS) {
      this.overflow.add(id);
      return;
    }
    for (let cx = r[0]; cx <= r[2]; cx++) {
      for (let cy = r[1]; cy <= r[3]; cy++) {
        const key = `${cx},${cy}`;
        let set = this.cells.get(key);
        if (!set) this.cells.set(key, (set = new Set()));
        set.add(id);
      }
    }
  }
  update(id, box) {
    this.insert(id, box);
  }
  remove(id) {
    const box = this.boxes.get(id);
    if (!box) return;
    this.boxes.delete(id);
    if (this.overflow.delete(id)) return;
    const r = this.range(box);
    for (let cx = r[0]; cx <= r[2]; cx++) {
      for (let cy = r[1]; cy <= r[3]; cy++) {
        const key = `${cx},${cy}`;
        const set = this.cells.get(key);
        if (!set) continue;
        set.delete(id);
        if (set.size === 0) this.cells.delete(key);
      }
    }
  }
  query(box) {
    const found = new Set();
    const take = (set) => {
      for (const id of set) if (boxesTouch(this.boxes.get(id), box)) found.add(id);
    };
    const r = this.range(box);
    if (SpatialIndex.cellCount(r) > this.cells.size) {
      for (const set of this.cells.values()) take(set);
    } else {
      for (let cx = r[0]; cx <= r[2]; cx++) {
        for (let cy = r[1]; cy <= r[3]; cy++) {
          const set = this.cells.get(`${cx},${cy}`);
          if (set) take(set);
        }
      }
    }
    take(this.overflow);
    return [...found].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  }
  clear() {
    this.cells.clear();
    this.boxes.clear();
    this.overflow.clear();
  }
}
