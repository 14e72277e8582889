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

function problemAt(at, field, message) {
  const p = {};
  if (at && at.ref !== undefined && at.ref !== null) p.ref = at.ref;
  if (at && at.id !== undefined && at.id !== null) p.id = at.id;
  if (at && Number.isInteger(at.index)) p.index = at.index;
  if (field !== undefined && field !== null) p.field = field;
  p.message = message;
  return p;
}

// Where a problem belongs: {ref?, id?, index?}; a field is added per problem.
export class Problems {
  constructor() {
    this.problems = [];
    this.warnings = [];
  }

  add(at, field, message) {
    this.problems.push(problemAt(at, field, message));
  }

  warn(at, field, message) {
    this.warnings.push(formatProblem(problemAt(at, field, message)));
  }

  // A list input that must be non-empty and within a limit; either failure
  // stops the call at once.
  requireList(list, limit, emptyMessage, tooMany) {
    if (!Array.isArray(list) || list.length === 0) this.add(null, null, emptyMessage);
    else if (list.length > limit) this.add(null, null, tooMany(list.length));
    this.throwIfAny();
  }

  get empty() {
    return this.problems.length === 0;
  }

  throwIfAny() {
    if (this.problems.length > 0) throw new AesError(this.problems);
  }
}
