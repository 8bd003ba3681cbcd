// Reads a boardsim timeline with @tracerbench/trace-model, an independent
// reader of Chrome trace-event JSON, and checks it against the JSON trace of
// the same run.
//
// usage: node read_timeline.js TIMELINE.json TRACE.json
// TRACE.json is `boardsim run FILE --json --verbose` of the same board; for a
// boot of the images, `--image --profile` of the same run, whose profile the
// calls are checked against: on each processor's track the slices nest, and
// each function's slices (with the callees that merged slices count) add up
// to its inclusive instruction count.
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
const rate = timeline.otherData.instructionRateMips; // undefined: virtual time only
if ((rate !== undefined) !== (trace.profile !== undefined)) {
  fail(`the timeline's clock (${timeline.otherData.clock}) is not the way the trace ran`);
}
// The clock's whole nanoseconds, from the format's microseconds.
const ns = (us) => Math.round(us * 1000);

if (model.processes.length !== trace.boots.length) {
  fail(`${model.processes.length} processes for ${trace.boots.length} boots`);
}
let offset = 0; // ns
const sums = new Map(); // "PEI FunctionName" -> instructions
let slices = 0;
trace.boots.forEach((boot, index) => {
  const proc = model.processes[index];
  const expectName = `${trace.board}: boot ${boot.number}`;
  if (proc.name !== expectName) fail(`process ${index + 1} is "${proc.name}", not "${expectName}"`);
  const thread = (name) => {
    const t = proc.threads.find((t) => t.name === name);
    if (!t) fail(`${expectName} has no thread "${name}"`);
    return t;
  };

  // Every event of the trace, with its fields, on the track of its
  // subsystem: on virtual time at its time; on the instruction clock after
  // it, by the work done before it, which never shrinks.
  const instants = proc.threads
    .flatMap((t) => t.events.filter((e) => e.ph === "i" && e.cat[0] === "trace"))
    .sort((a, b) => a.ord - b.ord);
  if (instants.length !== boot.trace.length) fail(`${expectName}: ${instants.length} events for ${boot.trace.length}`);
  let work = 0;
  const at = instants.map((e, i) => {
    const t = boot.trace[i];
    const value = e.args.value === "outside board RAM" ? t.value : e.args.value;
    if (e.name !== t.kind || e.args.text !== t.text || value !== t.value) {
      fail(`${expectName}: event ${i + 1} is ${e.name} "${e.args.text}", not ${t.kind} "${t.text}"`);
    }
    const w = ns(e.start) - offset - t.timeUs * 1000;
    if (rate === undefined ? w !== 0 : w < work) {
      fail(`${expectName}: event ${i + 1} (${t.text}) at ${e.start} us, ${w} ns of work after its virtual time`);
    }
    work = w;
    return ns(e.start);
  });

  // The phases: one slice each, in order, back to back from the phase's
  // event to the next.
  const phaseAt = boot.trace.map((e, i) => [e, at[i]]).filter(([e]) => e.kind === "phase");
  const phases = thread("phases").events.filter((e) => e.isComplete());
  if (phases.map((p) => p.name).join("|") !== phaseAt.map(([e]) => e.detail).join("|")) {
    fail(`${expectName}: phase slices ${phases.map((p) => p.name)} for phases ${phaseAt.map(([e]) => e.detail)}`);
  }
  const ends = thread("phases").events.filter((e) => e.ph === "i");
  const endAt = ends.length === 1 ? ns(ends[0].start) : -1;
  if (ends.length !== 1 || ends[0].name !== `boot ${boot.number} ended: ${boot.end}` || endAt < work + offset + boot.timeUs * 1000) {
    fail(`${expectName}: the end mark is ${ends.map((e) => e.name + "@" + e.start)}`);
  }
  phases.forEach((p, i) => {
    const end = i + 1 < phaseAt.length ? phaseAt[i + 1][1] : endAt;
    if (ns(p.start) !== phaseAt[i][1] || ns(p.end) !== end) {
      fail(`${expectName}: phase ${p.name} spans ${p.start}-${p.end}, not ${phaseAt[i][1] / 1000}-${end / 1000}`);
    }
  });

  // Stalls: a slice each, as long as the stall, ending when its event happened.
  const stallAt = boot.trace.map((e, i) => [e, at[i]]).filter(([e]) => e.kind === "stall");
  const stalls = thread("activities").events.filter((e) => e.isComplete() && e.name.startsWith("stall"));
  if (stalls.length !== stallAt.length) fail(`${expectName}: ${stalls.length} stall slices for ${stallAt.length} stalls`);
  stalls.forEach((s, i) => {
    if (ns(s.duration) !== stallAt[i][0].value * 1000 || ns(s.end) !== stallAt[i][1]) {
      fail(`${expectName}: stall ${i + 1} is ${s.duration} us ending ${s.end}`);
    }
  });

  // The accesses counted: the counters end at the trace's own counts.
  const accesses = (kinds) =>
    boot.trace.filter((e) => kinds.includes(e.kind)).reduce((n, e) => n + (e.count === undefined ? 1 : e.count), 0);
  const samples = model.events.filter((e) => e.ph === "C" && e.pid === proc.id);
  const last = samples.length === 0 ? { port: 0, "device memory": 0 } : samples[samples.length - 1].args;
  if (last.port !== accesses(["port-read", "port-write"]) || last["device memory"] !== accesses(["mmio-read", "mmio-write"])) {
    fail(`${expectName}: the access counters end at ${JSON.stringify(last)}`);
  }

  // The calls: only on the processors' tracks, nested, inside the boot.
  for (const t of proc.threads) {
    const calls = t.events.filter((e) => e.cat[0] === "call");
    if (calls.length === 0) continue;
    if (rate === undefined) fail(`${expectName}: calls on virtual time`);
    const image = { "PEI calls": "PEI", "DXE calls": "DXE" }[t.name];
    if (image === undefined) fail(`${expectName}: calls on the track "${t.name}"`);
    const open = []; // the enclosing slices of the next one
    for (const c of calls) {
      const start = ns(c.start), end = ns(c.end);
      while (open.length > 0 && open[open.length - 1].end <= start) open.pop();
      const parent = open[open.length - 1];
      if (start < offset || end > endAt || end < start || (parent && (start < parent.start || end > parent.end))) {
        fail(`${expectName}: ${image} call ${c.name} ${start}-${end} ns is not inside ${parent ? parent.name + " " + parent.start + "-" + parent.end : "the boot"}`);
      }
      // Each function counts once per instruction: only where no caller
      // above is the same function.
      const inside = (name) => open.some((o) => o.name === name);
      const add = (name, n) => {
        if (!inside(name)) sums.set(`${image} ${name}`, (sums.get(`${image} ${name}`) || 0) + n);
      };
      add(c.name, c.args.instructions);
      for (const [callee, n] of Object.entries(c.args.callees || {})) {
        if (callee !== c.name) add(callee, n);
      }
      open.push({ name: c.name, start, end });
      slices++;
    }
  }
  offset = endAt;
});

if (rate !== undefined) {
  for (const f of trace.profile.functions) {
    const key = `${f.image} ${f.function}`;
    if ((sums.get(key) || 0) !== f.inclusive) {
      fail(`${key}: its slices add up to ${sums.get(key) || 0} instructions, the profile counts ${f.inclusive}`);
    }
    sums.delete(key);
  }
  if (sums.size > 0) fail(`slices of functions the profile does not count: ${[...sums.keys()]}`);
}
console.log(`${model.processes.length} boots, ${model.events.length} trace events read back` +
  (rate === undefined ? "" : `, ${slices} call slices adding up to the profile`));
