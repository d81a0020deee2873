// The one door to the archive's embedding worker and scheduler, which the editor shares rather
// than running a model of its own. The tests put a stand-in here.
import { embeddingClient } from '../../archives/search/client';
import { scheduleEmbedding } from '../../archives/search/indexer';
import { bytesOf, chatEmbeddingText, floatsOf, sha1Hex } from '../../archives/search/text';

export interface CodeEmbedder {
  embedMany(texts: string[]): Promise<(Float32Array | null)[]>;
}

let embedder: CodeEmbedder = embeddingClient;
export const codeEmbedder = (): CodeEmbedder => embedder;
export const setCodeEmbedderForTests = (e: CodeEmbedder) => void (embedder = e);

let scheduleChat = (id: string, text: () => string) => scheduleEmbedding('chat', id, text);
export const scheduleChatEmbedding = (id: string, text: () => string) => scheduleChat(id, text);
export const setChatSchedulerForTests = (f: typeof scheduleChat) => void (scheduleChat = f);

export { bytesOf, chatEmbeddingText, floatsOf, sha1Hex };
