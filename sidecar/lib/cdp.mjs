// The link to ChatGPT's page over its debug port. This build does not attach yet: it
// reports itself not connected and notes that it was asked to attach.

export class ChatGptLink {
  #startRequests = 0;

  status() {
    return { connected: false, injectVersion: null, startRequests: this.#startRequests };
  }

  requestStart() {
    this.#startRequests += 1;
    return { connected: false };
  }
}
