// Checks a call, an event or a snapshot against the bridge's contract (shared/contract.json).
// Self-contained, so that the fake bridge can carry it into a page as text.

export type Subject = { call: string; args: unknown } | { event: string; payload: unknown } | { snapshot: unknown };

/** What is wrong with `subject` under `contract`; empty when nothing is. */
export function contractProblems(contract: any, subject: Subject): string[] {
  const problems: string[] = [];
  const isRecord = (value: unknown): value is Record<string, unknown> =>
    typeof value === "object" && value !== null && !Array.isArray(value);

  const check = (type: any, value: unknown, where: string): void => {
    if (typeof type === "string") {
      const nullable = type.endsWith("?");
      const base = nullable ? type.slice(0, -1) : type;
      if (value === null && nullable) return;
      const fits: Record<string, (v: unknown) => boolean> = {
        text: (v) => typeof v === "string",
        boolean: (v) => typeof v === "boolean",
        number: (v) => typeof v === "number" && Number.isFinite(v),
        unsigned: (v) => Number.isInteger(v) && (v as number) >= 0,
        any: () => true,
      };
      if (base === "snapshot") return check(contract.snapshot, value, where);
      if (!fits[base]) problems.push(`${where}: the contract names no type ${type}`);
      else if (!fits[base](value)) problems.push(`${where}: ${JSON.stringify(value)} is not ${type}`);
      return;
    }
    if ("oneOf" in type) {
      if (!type.oneOf.includes(value)) problems.push(`${where}: ${JSON.stringify(value)} is none of ${type.oneOf.join(", ")}`);
      return;
    }
    if ("list" in type) {
      if (!Array.isArray(value)) problems.push(`${where}: ${JSON.stringify(value)} is not a list`);
      else value.forEach((item, i) => check(type.list, item, `${where}[${i}]`));
      return;
    }
    if ("nullable" in type) {
      if (value !== null) check(type.nullable, value, where);
      return;
    }
    if (!isRecord(value)) {
      problems.push(`${where}: ${JSON.stringify(value)} is not an object`);
      return;
    }
    for (const key of Object.keys(value)) if (!(key in type)) problems.push(`${where}: unknown key ${key}`);
    for (const [key, field] of Object.entries(type)) {
      if (key in value) check(field, value[key], `${where}.${key}`);
      else problems.push(`${where}: missing key ${key}`);
    }
  };

  if ("call" in subject) {
    const { call, args } = subject;
    const declared = contract.commands[call] ?? contract.shell[call];
    if (!declared) return [`unknown command ${call}`];
    if (!isRecord(args)) return [`${call}: arguments ${JSON.stringify(args)} are not an object`];
    for (const key of Object.keys(args)) if (!(key in declared)) problems.push(`${call}: unknown argument ${key}`);
    for (const [key, type] of Object.entries(declared) as [string, string][]) {
      // An optional text may be left out.
      if (key in args) check(type, args[key], `${call}.${key}`);
      else if (!type.endsWith("?")) problems.push(`${call}: missing argument ${key}`);
    }
  } else if ("event" in subject) {
    const type = contract.events[subject.event];
    if (type === undefined) return [`unknown event ${subject.event}`];
    check(type, subject.payload, subject.event);
  } else {
    check(contract.snapshot, subject.snapshot, "snapshot");
  }
  return problems;
}
