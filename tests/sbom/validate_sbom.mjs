// Validates a CycloneDX JSON document against the CycloneDX schema of its
// specVersion, with CycloneDX's own library (strict: no property the schema
// does not know). Prints the errors and exits 1 when it does not validate.
//   node validate_sbom.mjs FILE
import { readFileSync } from 'node:fs'
import { Validation } from '@cyclonedx/cyclonedx-library'

const text = readFileSync(process.argv[2], 'utf8')
const version = JSON.parse(text).specVersion
let errors
try {
  errors = await new Validation.JsonStrictValidator(version).validate(text)
} catch (error) {
  // The library has no schema for that version (or cannot read one).
  console.log(`FAIL: specVersion ${version} is not one the library validates: ${error.message}`)
  process.exit(1)
}
if (errors !== null) {
  console.log('FAIL: does not validate against the CycloneDX ' + version + ' schema:')
  console.log(JSON.stringify(errors, null, 2))
  process.exit(1)
}
console.log(`valid CycloneDX ${version}`)
