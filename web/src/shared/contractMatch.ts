// Fails the type check when this typed map of the bridge (protocol.ts) and the contract the program is
// checked against (contract.json) name different commands, arguments, events or snapshot fields. The
// names of whatever differs show up in the error.
import type { Commands, Events, ShellCommands, Snapshot } from "./protocol";

type Contract = typeof import("./contract.json");

/** The keys of an object type; none for an index signature (a command without arguments). */
type Keys<T> = string extends keyof T ? never : keyof T & string;
type Differ<A, B> = Exclude<A, B> | Exclude<B, A>;
type ArgumentsDiffer<Typed, Stated> = {
  [K in keyof Typed & keyof Stated]: Typed[K] extends [infer Args, unknown] ? ([Differ<Keys<Args>, Keys<Stated[K]>>] extends [never] ? never : K) : K;
}[keyof Typed & keyof Stated];

declare const commandNames: Differ<keyof Commands, keyof Contract["commands"]>;
declare const commandArguments: ArgumentsDiffer<Commands, Contract["commands"]>;
declare const shellNames: Differ<keyof ShellCommands, keyof Contract["shell"]>;
declare const shellArguments: ArgumentsDiffer<ShellCommands, Contract["shell"]>;
declare const eventNames: Differ<keyof Events, keyof Contract["events"]>;
declare const snapshotFields: Differ<keyof Snapshot, keyof Contract["snapshot"]>;

export const everyNameMatches: never[] = [commandNames, commandArguments, shellNames, shellArguments, eventNames, snapshotFields];
