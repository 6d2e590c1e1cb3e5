// How the screens answer one another without knowing in which order the
// page wires them.
//
// A list slot is a happening several screens answer (a sign-in, a frame of
// the workspace stream, a switch of the language): each screen adds its
// answer when it is wired, and a run calls every answer, whoever came first.
// An answer that fails does not keep the others from running; the run
// throws its error once all have run, so the fault is still seen.
//
// A single slot is an operation one screen offers the others (the chat view
// draws the open chat). It starts as a harmless default, and the screen that
// offers it gives its answer once: a second answer is a wiring fault and
// throws, so no screen silently replaces another's.

export class ListSlot {
  constructor(name) {
    this.name = name;
    this.answers = [];
  }

  // Adds an answer; the function returned takes it away again.
  add(fn) {
    if (typeof fn !== "function") throw new TypeError(`slot ${this.name}: an answer must be a function`);
    const entry = { fn };
    this.answers.push(entry);
    return () => {
      this.answers = this.answers.filter((e) => e !== entry);
    };
  }

  get size() {
    return this.answers.length;
  }

  // Calls every answer with these arguments.
  run(...args) {
    const failures = [];
    for (const { fn } of [...this.answers]) {
      try {
        fn(...args);
      } catch (e) {
        failures.push(e);
      }
    }
    if (failures.length === 1) throw failures[0];
    if (failures.length) throw new AggregateError(failures, `slot ${this.name}: ${failures.length} answers failed`);
  }
}

// A table of single slots from their defaults: `hooks.name(...)` calls the
// current answer, `provide(name, fn)` gives it. The table itself cannot be
// assigned to.
export function singleSlots(defaults) {
  const answers = { ...defaults };
  const given = new Set();
  const hooks = {};
  for (const name of Object.keys(defaults)) {
    Object.defineProperty(hooks, name, { get: () => answers[name], enumerable: true });
  }
  Object.freeze(hooks);
  const provide = (name, fn) => {
    if (!Object.prototype.hasOwnProperty.call(answers, name)) throw new Error(`no slot ${name}`);
    if (typeof fn !== "function") throw new TypeError(`slot ${name}: an answer must be a function`);
    if (given.has(name)) throw new Error(`slot ${name} is answered twice`);
    given.add(name);
    answers[name] = fn;
  };
  return { hooks, provide };
}
