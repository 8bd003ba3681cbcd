// Reads a boardsim timeline with @tracerbench/trace-model, an independent
// reader of Chrome trace-event JSON, and checks it against the JSON trace of
// the same run.
//
// usage: node read_timeline.js TIMELINE.json TRACE.json
// TRACE.json is `boardsim run FILE --json --verbose` of the same board.
"use strict";
const fs = require("fs");
const { buildModel } = require("@tracerbench/trace-model");

function fail(why) {
  console.log("FAIL: " + why);
  process.exit(1);
}

const timeline = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const trace = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const model = buildModel(timeline);

if (model.processes.length !== trace.boots.length) {
  fail(`${model.processes.length} processes for ${trace.boots.length} boots`);
}
let offset = 0;
trace.boots.forEach((boot, index) => {
  const proc = model.processes[index];
  const expectName = `${trace.board}: boot ${boot.number}`;
  if (proc.name !== expectName) fail(`process ${index + 1} is "${proc.name}", not "${expectName}"`);
  const thread = (name) => {
    const t = proc.threads.find((t) => t.name === name);
    if (!t) fail(`${expectName} has no thread "${name}"`);
    return t;
  };

  // The phases: one slice each, in order, back to back from the phase's event to the next.
  const phaseEvents = boot.trace.filter((e) => e.kind === "phase");
  const phases = thread("phases").events.filter((e) => e.isComplete());
  if (phases.map((p) => p.name).join("|") !== phaseEvents.map((e) => e.detail).join("|")) {
    fail(`${expectName}: phase slices ${phases.map((p) => p.name)} for phases ${phaseEvents.map((e) => e.detail)}`);
  }
  phases.forEach((p, i) => {
    const end = i + 1 < phaseEvents.length ? phaseEvents[i + 1].timeUs : boot.timeUs;
    if (p.start !== offset + phaseEvents[i].timeUs || p.end !== offset + end) {
      fail(`${expectName}: phase ${p.name} spans ${p.start}-${p.end}, not ${offset + phaseEvents[i].timeUs}-${offset + end}`);
    }
  });
  const ends = thread("phases").events.filter((e) => e.ph === "i");
  if (ends.length !== 1 || ends[0].name !== `boot ${boot.number} ended: ${boot.end}` || ends[0].start !== offset + boot.timeUs) {
    fail(`${expectName}: the end mark is ${ends.map((e) => e.name + "@" + e.start)}`);
  }

  // Stalls: a slice each, ending when the stall's event happened.
  const stallEvents = boot.trace.filter((e) => e.kind === "stall");
  const stalls = thread("activities").events.filter((e) => e.isComplete() && e.name.startsWith("stall"));
  if (stalls.length !== stallEvents.length) fail(`${expectName}: ${stalls.length} stall slices for ${stallEvents.length} stalls`);
  stalls.forEach((s, i) => {
    if (s.duration !== stallEvents[i].value || s.end !== offset + stallEvents[i].timeUs) {
      fail(`${expectName}: stall ${i + 1} is ${s.duration} us ending ${s.end}`);
    }
  });

  // Every event of the trace, with its fields.
  const instants = thread("events").events.filter((e) => e.ph === "i");
  if (instants.length !== boot.trace.length) fail(`${expectName}: ${instants.length} events for ${boot.trace.length}`);
  instants.forEach((e, i) => {
    const t = boot.trace[i];
    const value = e.args.value === "outside board RAM" ? t.value : e.args.value;
    if (e.name !== t.kind || e.start !== offset + t.timeUs || e.args.text !== t.text || value !== t.value) {
      fail(`${expectName}: event ${i + 1} is ${e.name} "${e.args.text}", not ${t.kind} "${t.text}"`);
    }
  });
  offset += boot.timeUs;
});
console.log(`${model.processes.length} boots, ${model.events.length} trace events read back`);
