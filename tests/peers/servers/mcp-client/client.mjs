// A real MCP client, the protocol's own TypeScript SDK, for the agent server's peer test. It
// starts vorel-mcp over stdio as agents do.
//   node client.mjs VOREL_MCP SOCKET
// It first initializes once with each protocol version on a connection of its own and prints
// "version ASKED ANSWERED" for each, then connects a Client, prints "tools NAME,NAME,..." and
// then reads tool calls from its standard input, one JSON object {"name", "arguments"} a line,
// printing each result as one JSON line {"isError", "text"}. End of input closes the client.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import readline from "node:readline";

const [program, socket] = process.argv.slice(2);
const params = () => ({ command: program, args: [socket], env: process.env, stderr: "inherit" });
const asked = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28", "1.0"];

for (const version of asked) {
  const transport = new StdioClientTransport(params());
  const answer = new Promise((resolve, reject) => {
    transport.onmessage = resolve;
    transport.onerror = reject;
  });
  await transport.start();
  await transport.send({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "sdk-peer", version: "1.0.0" } },
  });
  const message = await answer;
  console.log(`version ${version} ${message.result.protocolVersion}`);
  await transport.close();
}

const client = new Client({ name: "sdk-peer", version: "1.0.0" });
await client.connect(new StdioClientTransport(params()));
const { tools } = await client.listTools();
console.log(`tools ${tools.map((t) => t.name).join(",")}`);

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const { name, arguments: args } = JSON.parse(line);
  const result = await client.callTool({ name, arguments: args });
  console.log(JSON.stringify({ isError: result.isError === true, text: result.content[0].text }));
}
await client.close();
