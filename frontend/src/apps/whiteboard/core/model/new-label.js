// A new label record for a container (shape, note, arrow or line), laid out
// inside it; the container lists the label among its bound elements.
import { stampNew } from "./edit-set.js";
import { parseRecord } from "./schema.js";
import { layoutContainerLabel } from "../text/label-layout.js";
import { lineHeightOf } from "../text/font-metadata.js";

export function newLabel(container, text, font, env) {
  const isLinear = container.type === "arrow" || container.type === "line";
  const fontSize = font.fontSize ?? 20;
  const fontFamily = font.fontFamily ?? "hand";
  const label = parseRecord({
    id: env.newId(),
    type: "text",
    x: container.x,
    y: container.y,
    width: 0,
    height: 0,
    angle: isLinear ? 0 : container.angle,
    strokeColor: container.strokeColor,
    opacity: container.opacity,
  });
  stampNew(label, env);
  Object.assign(label, {
    groupIds: [...container.groupIds],
    frameId: container.frameId,
    locked: container.locked,
    text,
    originalText: text,
    fontFamily,
    fontSize,
    lineHeight: font.lineHeight ?? lineHeightOf(fontFamily),
    textAlign: font.textAlign ?? "center",
    verticalAlign: "middle",
    autoResize: true,
    containerId: container.id,
    labelPosition: isLinear ? 0.5 : null,
    baseFontSize: fontSize,
  });
  const laid = layoutContainerLabel(container, label);
  Object.assign(container, laid.container);
  Object.assign(label, laid.label);
  container.boundElements = [...container.boundElements, { id: label.id, type: "text" }];
  return label;
}
