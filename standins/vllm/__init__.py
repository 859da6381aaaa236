"""Stand-in for the inference server package: only the chat-completion
request type of its OpenAI-style server."""
