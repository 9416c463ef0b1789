#!/usr/bin/env node
'use strict';
// Compares the Node client's copy of the protocol facts with a JSON file of facts.
//
//   check-facts.js FACTS.json
//
// FACTS.json is what the session program's facts dumper prints (one object, a
// name for each fact). Prints one line per difference: a fact the copy lacks, a
// fact the file lacks, a value that differs. Status 0 when they agree, 1 otherwise.

const fs = require('node:fs');
const { facts } = require('./lib/protocol');

// JSON with the keys of every object sorted, so that equal values compare equal.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object')
    return `{${Object.keys(value)
      .sort()
      .map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`)
      .join(',')}}`;
  return JSON.stringify(value);
}

function differences(copy, stated) {
  const names = [...new Set([...Object.keys(copy), ...Object.keys(stated)])].sort();
  const found = [];
  for (const name of names) {
    if (!(name in copy)) found.push(`${name}: missing from the Node client's copy`);
    else if (!(name in stated))
      found.push(`${name}: the Node client has it, the facts file does not`);
    else if (canonical(copy[name]) !== canonical(stated[name]))
      found.push(
        `${name}: the Node client has ${canonical(copy[name])}, ` +
          `the facts file ${canonical(stated[name])}`,
      );
  }
  return found;
}

function main(args) {
  if (args.length !== 1) {
    console.error('usage: check-facts.js FACTS.json');
    return 2;
  }
  let stated;
  try {
    stated = JSON.parse(fs.readFileSync(args[0], 'utf8'));
  } catch (err) {
    console.error(`check-facts: ${args[0]}: ${err.message}`);
    return 1;
  }
  const found = differences(facts(), stated);
  for (const line of found) console.error(`check-facts: ${line}`);
  return found.length > 0 ? 1 : 0;
}

process.exitCode = main(process.argv.slice(2));
