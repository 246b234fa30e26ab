// Validates JSON files against one schema of the API document with ajv (JSON Schema 2020-12, the
// dialect of OpenAPI 3.1): an outside check that what the server writes matches the API it publishes.
//
//   node validate_schema.js [--closed] <openapi.yaml> <SchemaName> <file.json>...
//
// --closed checks what the server writes: every record schema (type object with properties) then
// refuses keys it does not declare, so a misspelt key ("frameRate" in a DMX port) fails. Requests are
// not checked this way: the records ignore unknown keys when they read.
//
// Prints "ok <file>" per valid file and "invalid <file>: <errors>" per invalid one; exits 0 only when
// every file is valid, 2 on a usage or document error.
'use strict';

const fs = require('fs');
const yaml = require('js-yaml');
const Ajv2020 = require('ajv/dist/2020');

function main(argv) {
  const closed = argv[0] === '--closed';
  if (closed) argv = argv.slice(1);
  if (argv.length < 3) {
    console.error('usage: validate_schema.js [--closed] <openapi.yaml> <SchemaName> <file.json>...');
    return 2;
  }
  const [documentPath, schemaName, ...files] = argv;
  let document;
  try {
    document = yaml.load(fs.readFileSync(documentPath, 'utf8'));
  } catch (error) {
    console.error(`cannot read ${documentPath}: ${error.message}`);
    return 2;
  }
  const schemas = document && document.components && document.components.schemas;
  if (!schemas || !schemas[schemaName]) {
    console.error(`${documentPath} has no components.schemas.${schemaName}`);
    return 2;
  }
  if (closed) {
    for (const schema of Object.values(schemas)) {
      if (schema && schema.type === 'object' && schema.properties && schema.additionalProperties === undefined) {
        schema.additionalProperties = false;
      }
    }
  }
  // strict: false lets the document's own x- extensions through; every standard keyword still counts.
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema({ $id: 'api', components: { schemas } });
  const validate = ajv.getSchema(`api#/components/schemas/${schemaName}`);
  if (!validate) {
    console.error(`ajv cannot compile ${schemaName}`);
    return 2;
  }
  let failures = 0;
  for (const file of files) {
    let value;
    try {
      value = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (error) {
      console.log(`invalid ${file}: not JSON (${error.message})`);
      failures += 1;
      continue;
    }
    if (validate(value)) {
      console.log(`ok ${file}`);
    } else {
      console.log(`invalid ${file}: ${ajv.errorsText(validate.errors)}`);
      failures += 1;
    }
  }
  return failures === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
