// One collector of problems for every AES function: every check of a call
// runs, then one AesError lists them all. Warnings travel beside results.

export class AesError extends Error {
  constructor(problems) {
    super(formatProblems(problems));
    this.name = "AesError";
    this.problems = problems;
  }
}

function where(p) {
  if (p.ref !== undefined && p.ref !== null) return `element "${p.ref}"`;
  if (p.id !== undefined && p.id !== null) return `element ${p.id}`;
  if (Number.isInteger(p.index)) return `element #${p.index + 1}`;
  return "";
}

export function formatProblem(p) {
  if (p.field === undefined || p.field === null || p.field === "") return p.message;
  const w = where(p);
  return w ? `${w} · ${p.field}: ${p.message}` : `${p.field}: ${p.message}`;
}

export function formatProblems(problems) {
  if (problems.length === 1) return formatProblem(problems[0]);
  return [`${problems.length} problems:`, ...problems.map((p) => `- ${formatProblem(p)}`)].join("\n");
}

// Where a problem belongs: {ref?, id?, index?}; a field is added per problem.
export class Problems {
  constructor() {
    this.problems = [];
    this.warnings = [];
  }

  add(at, field, message) {
    const p = {};
    if (at && at.ref !== undefined && at.ref !== null) p.ref = at.ref;
    if (at && at.id !== undefined && at.id !== null) p.id = at.id;
    if (at && Number.isInteger(at.index)) p.index = at.index;
    if (field !== undefined && field !== null) p.field = field;
    p.message = message;
    this.problems.push(p);
  }

  warn(at, field, message) {
    const p = {};
    if (at && at.ref !== undefined && at.ref !== null) p.ref = at.ref;
    if (at && at.id !== undefined && at.id !== null) p.id = at.id;
    if (at && Number.isInteger(at.index)) p.index = at.index;
    if (field !== undefined && field !== null) p.field = field;
    p.message = message;
    this.warnings.push(formatProblem(p));
  }

  get empty() {
    return this.problems.length === 0;
  }

  throwIfAny() {
    if (this.problems.length > 0) throw new AesError(this.problems);
  }
}
