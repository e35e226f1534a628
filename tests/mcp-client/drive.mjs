// Drives `tovan agent mcp` with the official MCP TypeScript SDK client over
// stdio, following a plan written by the integration test:
//   {"command", "args", "env", "cwd", "strict",
//    "calls": [{"name", "arguments"} or {"post": url, "body"} (sent between calls)]}
// It initializes, lists the tools, compiles every input and output schema
// with a strict Ajv (an invalid JSON Schema throws), makes each call through
// Client.callTool (which checks structuredContent against the tool's
// outputSchema) and writes what happened as one JSON document to the path
// given second. The test compares the results with what its stand-ins served.
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { Ajv } from 'ajv';

const [planPath, reportPath] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planPath, 'utf8'));
const report = { tools: [], schemaErrors: [], calls: [] };

const strictAjv = () => new Ajv({ strict: true, allErrors: true });
const options = plan.strict
  ? { enforceStrictCapabilities: true, jsonSchemaValidator: new AjvJsonSchemaValidator(strictAjv()) }
  : {};
const client = new Client({ name: 'tovan-test', version: '1.0.0' }, options);
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: plan.env,
  cwd: plan.cwd,
  stderr: 'inherit',
});

// The version the client settled on at initialize.
transport.setProtocolVersion = (version) => {
  report.protocolVersion = version;
};

try {
  await client.connect(transport);
  report.serverVersion = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();

  const listed = await client.listTools();
  const ajv = strictAjv();
  for (const tool of listed.tools) {
    report.tools.push(tool);
    for (const which of ['inputSchema', 'outputSchema']) {
      try {
        if (!ajv.validateSchema(tool[which])) throw new Error(ajv.errorsText(ajv.errors));
        ajv.compile(tool[which]);
      } catch (e) {
        report.schemaErrors.push(`${tool.name}.${which}: ${e.message}`);
      }
    }
  }

  for (const call of plan.calls) {
    if (call.post) {
      // A notification to the listener between two calls.
      const answer = await fetch(call.post, { method: 'POST', body: call.body });
      if (answer.status !== 200) throw new Error(`POST ${call.post}: HTTP ${answer.status}`);
      continue;
    }
    try {
      const result = await client.callTool({ name: call.name, arguments: call.arguments });
      report.calls.push({ name: call.name, result });
    } catch (e) {
      report.calls.push({ name: call.name, error: { code: e.code ?? null, message: e.message } });
    }
  }
} catch (e) {
  report.fatal = e.stack ?? String(e);
} finally {
  await client.close().catch(() => {});
}
fs.writeFileSync(reportPath, JSON.stringify(report, null, 2));
